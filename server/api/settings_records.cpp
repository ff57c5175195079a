/*
 * Applies the codec's input and output macros to the settings records.
 */
#include "api/codec.h"
#include "api/settings_records.h"

VC_API_INPUT(vc::api::UpdateSettingsInput)
VC_API_INPUT(vc::api::TestTmdbKeyInput)
VC_API_OUTPUT(vc::api::Settings)
VC_API_OUTPUT(vc::api::TestResult)
