// The codecs of the media list records, built once (see README.md).
#include "api/frame/codec.h"
#include "api/lists/media_list_routes.h"

VC_API_INPUT(vc::api::CreateMediaListInput)
VC_API_INPUT(vc::api::MediaListIdInput)
VC_API_INPUT(vc::api::UpdateMediaListInput)
VC_API_INPUT(vc::api::ListMediaListEntriesInput)
VC_API_INPUT(vc::api::PreviewMediaListInput)
VC_API_OUTPUT(vc::api::MediaListItems)
VC_API_OUTPUT(vc::api::MediaList)
VC_API_OUTPUT(vc::api::MediaListSources)
VC_API_OUTPUT(vc::api::MediaListEntries)
VC_API_OUTPUT(vc::api::MediaListPreview)
