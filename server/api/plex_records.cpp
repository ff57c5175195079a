// The codecs of the Plex records, built once.
#include "api/plex_records.h"

#include "api/codec.h"

VC_API_INPUT(vc::api::PlexSignInIdInput)
VC_API_INPUT(vc::api::PlexConnectionIdInput)
VC_API_INPUT(vc::api::PlexConnectInput)
VC_API_INPUT(vc::api::PlexMappingsInput)
VC_API_OUTPUT(vc::api::PlexSignIn)
VC_API_OUTPUT(vc::api::PlexConnection)
VC_API_OUTPUT(vc::api::PlexConnectionList)
VC_API_OUTPUT(vc::api::PlexUserList)
VC_API_OUTPUT(vc::api::PlexLibraryList)
