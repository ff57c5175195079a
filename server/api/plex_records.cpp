// The codecs of the Plex records, built once.
#include "api/plex_records.h"

#include "api/codec.h"

// Records named Input go through VC_API_INPUT and the others through VC_API_OUTPUT, so a new
// record must be added under the macro for its direction. The lines stand outside any namespace,
// which is why each type is written with its full name.
VC_API_INPUT(vc::api::PlexSignInIdInput)
VC_API_INPUT(vc::api::PlexConnectionIdInput)
VC_API_INPUT(vc::api::PlexConnectInput)
VC_API_INPUT(vc::api::PlexMappingsInput)
VC_API_OUTPUT(vc::api::PlexSignIn)
VC_API_OUTPUT(vc::api::PlexConnection)
VC_API_OUTPUT(vc::api::PlexConnectionList)
VC_API_OUTPUT(vc::api::PlexUserList)
VC_API_OUTPUT(vc::api::PlexLibraryList)
VC_API_INPUT(vc::api::PlexPreviewIdInput)
VC_API_INPUT(vc::api::PlexRunStartInput)
VC_API_INPUT(vc::api::PlexRunListInput)
VC_API_INPUT(vc::api::PlexRunIdInput)
VC_API_INPUT(vc::api::PlexSyncInput)
VC_API_INPUT(vc::api::PlexExclusionsInput)
VC_API_INPUT(vc::api::PlexRebaselineInput)
VC_API_INPUT(vc::api::PlexUndoInput)
VC_API_OUTPUT(vc::api::PlexPreview)
VC_API_OUTPUT(vc::api::PlexRun)
VC_API_OUTPUT(vc::api::PlexRunPage)
VC_API_OUTPUT(vc::api::PlexExclusions)
VC_API_OUTPUT(vc::api::PlexUndoPreview)
VC_API_OUTPUT(vc::api::PlexUndoResult)
