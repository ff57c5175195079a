// The codecs of the segment records, built once (see README.md).
#include "api/frame/codec.h"
#include "api/playback/segments_routes.h"

VC_API_INPUT(vc::api::SegmentFileInput)
VC_API_INPUT(vc::api::PutSegmentsInput)
VC_API_INPUT(vc::api::DetectSeasonInput)
VC_API_OUTPUT(vc::api::FileSegments)
VC_API_OUTPUT(vc::api::SeasonDetection)
