// The codecs of the watch records, built once (see README.md).
#include "api/frame/codec.h"
#include "api/watch/watch_routes.h"

VC_API_INPUT(vc::api::ProgressInput)
VC_API_INPUT(vc::api::WatchItemInput)
VC_API_INPUT(vc::api::WatchSeasonInput)
VC_API_INPUT(vc::api::WatchShowInput)
VC_API_INPUT(vc::api::ContinueInput)
VC_API_OUTPUT(vc::api::ContinueList)
