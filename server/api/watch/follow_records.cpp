// The codecs of the follow records, built once (see README.md).
#include "api/frame/codec.h"
#include "api/watch/follow_routes.h"

VC_API_INPUT(vc::api::FollowShowInput)
VC_API_INPUT(vc::api::RemoveFollowInput)
VC_API_INPUT(vc::api::NewEpisodesInput)
VC_API_OUTPUT(vc::api::FollowList)
VC_API_OUTPUT(vc::catalogue::NewEpisodes)
