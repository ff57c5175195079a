// The codecs of the Find matches records, built once (see README.md).
#include "api/ai/matching_records.h"
#include "api/frame/codec.h"

// Inputs and outputs are listed by the type a route names; records nested in them, such as
// MatchChange, have no line of their own. A type used as a route's input or output belongs here.
VC_API_INPUT(vc::api::ListMatchChangesInput)
VC_API_INPUT(vc::api::MatchIdInput)
VC_API_INPUT(vc::api::ListMatchChecksInput)
VC_API_INPUT(vc::api::MatchEvidenceInput)
VC_API_INPUT(vc::api::TMDBShowInput)
VC_API_OUTPUT(vc::api::MatchChangeList)
VC_API_OUTPUT(vc::api::MatchUndo)
VC_API_OUTPUT(vc::api::MatchCheckList)
VC_API_OUTPUT(vc::api::MatchEvidence)
VC_API_OUTPUT(vc::api::TMDBShowEpisodes)
VC_API_INPUT(vc::api::FindMatchesScopeInput)
VC_API_INPUT(vc::api::ApplyProposalInput)
VC_API_OUTPUT(vc::matching::Estimate)
VC_API_OUTPUT(vc::api::FindMatchesState)
VC_API_OUTPUT(vc::matching::Run)
VC_API_OUTPUT(vc::matching::Applied)
