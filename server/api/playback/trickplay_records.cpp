// The codecs of the seek-thumbnail records, built once (see README.md).
#include "api/frame/codec.h"
#include "playback/decision/records.h"
#include "trickplay/generator.h"

VC_API_OUTPUT(vc::playback::Trickplay)
VC_API_OUTPUT(vc::trickplay::TrickplayStatus)
