/*
 * Builds the codecs for the play log routes' inputs and outputs.
 */
#include "api/frame/codec.h"
#include "api/watch/play_log_routes.h"

VC_API_INPUT(vc::api::PlayLogInput)
VC_API_INPUT(vc::api::ExplainPlayInput)
VC_API_OUTPUT(vc::api::PlayLog)
VC_API_OUTPUT(vc::api::PlayExplained)
