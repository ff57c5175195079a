/*
 * Instantiates the input and output codecs of the settings records in this one translation unit.
 */
#include "api/frame/settings_records.h"
#include "api/frame/codec.h"

VC_API_INPUT(vc::api::UpdateSettingsInput)
VC_API_INPUT(vc::api::TestTmdbKeyInput)
VC_API_OUTPUT(vc::api::Settings)
VC_API_OUTPUT(vc::api::TestResult)
VC_API_INPUT(vc::api::CheckTokenInput)
VC_API_INPUT(vc::api::CheckTurnstileInput)
VC_API_OUTPUT(vc::api::BackupArchive)
