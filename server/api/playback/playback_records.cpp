// The codecs of the playback records, built once (see README.md).
#include "api/playback/playback_records.h"
#include "api/frame/codec.h"
#include "hwdevice/hwcaps.h"

VC_API_INPUT(vc::api::PlaybackInput)
VC_API_INPUT(vc::api::SessionIdInput)
VC_API_OUTPUT(vc::playback::Decision)
VC_API_OUTPUT(vc::hwdevice::Capabilities)
