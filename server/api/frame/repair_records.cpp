// The codecs of the rematch and season line-up routes' records.
#include "api/frame/repair_records.h"
#include "api/frame/codec.h"

// Request records get an input codec and answer records an output one. The body structs have no
// line of their own, being members of the inputs.
VC_API_INPUT(vc::api::RematchPreviewInput)
VC_API_OUTPUT(vc::metadata::RematchPlan)
VC_API_INPUT(vc::api::RematchInput)
VC_API_OUTPUT(vc::metadata::RematchResult)
VC_API_INPUT(vc::api::SuggestLineUpsInput)
VC_API_OUTPUT(vc::api::SeasonLineUpList)
VC_API_INPUT(vc::api::PreviewLineUpInput)
VC_API_OUTPUT(vc::metadata::SeasonPreview)
VC_API_INPUT(vc::api::MatchSeasonsInput)
VC_API_OUTPUT(vc::api::RememberedSeasonLineUpList)
VC_API_INPUT(vc::api::ForgetLineUpInput)
