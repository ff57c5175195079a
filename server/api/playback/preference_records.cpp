// The codecs of the preference records, built once (see README.md).
#include "api/frame/codec.h"
#include "api/playback/preference_routes.h"

VC_API_INPUT(vc::api::UpdatePreferencesInput)
VC_API_OUTPUT(vc::preferences::Preferences)
