// The codecs of the preference records, built once (see README.md).
#include "api/codec.h"
#include "api/preferences.h"

VC_API_INPUT(vc::api::UpdatePreferencesInput)
VC_API_OUTPUT(vc::api::Preferences)
