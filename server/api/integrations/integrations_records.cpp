// The codecs of the integration admin records, built once.
#include "api/integrations/integrations_records.h"
#include "api/frame/codec.h"

// Names the records that the integration and request routes take in or answer with, each as an
// input or an output, so that their codecs are built in this one translation unit. Body structs
// nested in an input, such as CreateIntegrationBody, have no line of their own. IntegrationIdInput
// serves both the get and the delete route, and integrations::Connection is an output in its own
// right because create, update and the webhook set-up answer it directly.
VC_API_INPUT(vc::api::CreateIntegrationInput)
VC_API_INPUT(vc::api::IntegrationIdInput)
VC_API_INPUT(vc::api::UpdateIntegrationInput)
VC_API_INPUT(vc::api::TestIntegrationInput)
VC_API_INPUT(vc::api::WebhookConnectInput)
VC_API_OUTPUT(vc::api::IntegrationList)
VC_API_OUTPUT(vc::api::IntegrationDetail)
VC_API_OUTPUT(vc::integrations::Connection)
VC_API_OUTPUT(vc::api::TestResult)
VC_API_OUTPUT(vc::api::SeerrUserList)

#include "api/integrations/requests_routes.h"

VC_API_INPUT(vc::api::SearchEpisodesInput)
VC_API_INPUT(vc::api::MonitorEpisodesInput)
VC_API_INPUT(vc::api::CreateRequestInput)
VC_API_INPUT(vc::api::DecideRequestInput)
VC_API_INPUT(vc::api::GetRequestableInput)
VC_API_INPUT(vc::api::ProblemIdInput)
VC_API_INPUT(vc::api::ReportProblemInput)
VC_API_INPUT(vc::api::RequestIdInput)
VC_API_INPUT(vc::api::SearchRequestableInput)
VC_API_INPUT(vc::api::UpdateRequestSettingsInput)
VC_API_OUTPUT(vc::api::CreatedRequest)
VC_API_OUTPUT(vc::api::Inbox)
VC_API_OUTPUT(vc::api::Requestable)
VC_API_OUTPUT(vc::api::RequestableList)
VC_API_OUTPUT(vc::api::RequestList)
VC_API_OUTPUT(vc::api::RequestOptions)
VC_API_OUTPUT(vc::api::RequestSettings)
VC_API_OUTPUT(vc::integrations::Request)
VC_API_OUTPUT(vc::integrations::Problem)
