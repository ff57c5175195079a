// The codecs of the removal-count and delete records, built once (see
// README.md).
#include "api/frame/codec.h"
#include "api/library/delete_routes.h"

// Movies, shows and episodes share DeleteItemInput, while a season has its own input because it
// also carries a number. All four deletes answer with the same DeleteResult.
VC_API_INPUT(vc::api::LibraryRemovalInput)
VC_API_OUTPUT(vc::api::LibraryRemoval)
VC_API_INPUT(vc::api::LiveTVSourceRemovalInput)
VC_API_OUTPUT(vc::api::LiveTVSourceRemoval)
VC_API_INPUT(vc::api::PlaysOlderThanInput)
VC_API_OUTPUT(vc::api::PlaysOlderThan)
VC_API_INPUT(vc::api::PreviewDeleteInput)
VC_API_OUTPUT(vc::integrations::DeletePreview)
VC_API_INPUT(vc::api::DeleteItemInput)
VC_API_INPUT(vc::api::DeleteSeasonInput)
VC_API_OUTPUT(vc::integrations::DeleteResult)
VC_API_INPUT(vc::api::ReplaceFileInput)
VC_API_OUTPUT(vc::integrations::ReplaceResult)
VC_API_INPUT(vc::api::DeleteSettingsInput)
VC_API_OUTPUT(vc::api::DeleteSettings)
