// The codecs of the Web Push records, built once (see README.md).
#include "api/frame/codec.h"
#include "api/settings/web_push_routes.h"

VC_API_INPUT(vc::api::AddWebPushInput)
VC_API_INPUT(vc::api::RemoveWebPushInput)
VC_API_OUTPUT(vc::api::WebPushKey)
VC_API_OUTPUT(vc::api::WebPushSubscription)
VC_API_OUTPUT(vc::api::WebPushSubscriptionList)
