// The codecs of the update records, built once (see README.md).
#include "api/codec.h"
#include "api/updates_routes.h"

VC_API_OUTPUT(vc::api::UpdateStatus)
