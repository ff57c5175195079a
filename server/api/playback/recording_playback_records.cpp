/*
 * Applies the input macro to both recording playback request records.
 */
#include "api/playback/recording_playback_records.h"

#include "api/frame/codec.h"

VC_API_INPUT(vc::api::RecordingPlaybackInput)
VC_API_INPUT(vc::api::RecordingProgressInput)
