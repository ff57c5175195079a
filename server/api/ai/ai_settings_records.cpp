// The codecs of the AI settings records, built once (see README.md).
#include "api/ai/ai_settings_records.h"
#include "api/frame/codec.h"

// Lists the records that operations take as input and those they give as output, so that their
// codecs are built here. Bodies and nested records aren't listed; a new operation's own records
// each need a line.
VC_API_INPUT(vc::api::CheckMyAIKeyInput)
VC_API_INPUT(vc::api::SaveMyAIKeyInput)
VC_API_INPUT(vc::api::SetAIKeyModelInput)
VC_API_INPUT(vc::api::UpdateMyAIInput)
VC_API_INPUT(vc::api::CheckServerAIKeyInput)
VC_API_INPUT(vc::api::SaveServerAIKeyInput)
VC_API_INPUT(vc::api::TurnOnAIInput)
VC_API_INPUT(vc::api::UpdateServerAIInput)
VC_API_INPUT(vc::api::ServerAIUseInput)
VC_API_INPUT(vc::api::UserAIInput)
VC_API_INPUT(vc::api::SetUserAIInput)
VC_API_OUTPUT(vc::api::MyAI)
VC_API_OUTPUT(vc::api::AIKeyCheck)
VC_API_OUTPUT(vc::api::AIModelList)
VC_API_OUTPUT(vc::api::ServerAI)
VC_API_OUTPUT(vc::ai::ServerUse)
VC_API_OUTPUT(vc::ai::PersonView)
