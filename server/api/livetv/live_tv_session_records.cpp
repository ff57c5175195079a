/*
 * Names the live session records the API codec takes in and sends out, inputs first.
 */
#include "api/livetv/live_tv_session_records.h"

#include "api/frame/codec.h"

VC_API_INPUT(vc::api::LiveTVStartInput)
VC_API_INPUT(vc::api::LiveTVSessionStatusInput)
VC_API_INPUT(vc::api::LiveTVHeartbeatInput)
VC_API_INPUT(vc::api::LiveTVSessionIdInput)
VC_API_OUTPUT(vc::livetv::SessionView)
VC_API_OUTPUT(vc::api::LiveTVActivity)
