/*
 * Registers the guide routes' records with the API codec: requests as inputs, answers as outputs.
 */
#include "api/guide/live_tv_guide_records.h"

#include "api/frame/codec.h"

VC_API_INPUT(vc::api::LiveTVGuideSettingsInput)
VC_API_INPUT(vc::api::LiveTVGuideChannelInput)
VC_API_OUTPUT(vc::guide::Settings)
VC_API_OUTPUT(vc::guide::ListingsStatus)
VC_API_INPUT(vc::api::LiveTVGuideInput)
VC_API_OUTPUT(vc::api::LiveTVGuide)
