/*
 * Applies the input codec macro to both recording playback inputs.
 */
#include "api/recording_playback_records.h"

#include "api/codec.h"

VC_API_INPUT(vc::api::RecordingPlaybackInput)
VC_API_INPUT(vc::api::RecordingProgressInput)
