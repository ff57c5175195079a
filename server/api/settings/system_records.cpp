// The codecs of the system records, built once (see README.md).
#include "api/frame/codec.h"
#include "api/settings/system_routes.h"

VC_API_OUTPUT(vc::api::Health)
VC_API_OUTPUT(vc::api::ServerInfo)
