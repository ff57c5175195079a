/*
 * Names to the API codec the records that live TV routes take or answer whole; the bodies nested
 * in them are not listed.
 */
#include "api/livetv/live_tv_records.h"

#include "api/frame/codec.h"

VC_API_INPUT(vc::api::LiveTVAccessInput)
VC_API_INPUT(vc::api::LiveTVSourceInput)
VC_API_INPUT(vc::api::LiveTVSourceUpdateInput)
VC_API_INPUT(vc::api::LiveTVIdInput)
VC_API_INPUT(vc::api::LiveTVChannelInput)
VC_API_OUTPUT(vc::api::LiveTVCapabilities)
VC_API_OUTPUT(vc::api::LiveTVSettings)
VC_API_OUTPUT(vc::api::LiveTVChannelList)
VC_API_OUTPUT(vc::livetv::Source)
VC_API_OUTPUT(vc::livetv::Inspection)
