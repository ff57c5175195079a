// The codecs of the update records, built once (see README.md).
#include "api/frame/codec.h"
#include "api/settings/updates_routes.h"

VC_API_OUTPUT(vc::api::UpdateStatus)
