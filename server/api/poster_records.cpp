// The codecs of the poster routes' records.
#include "api/codec.h"
#include "api/poster_routes.h"

VC_API_INPUT(vc::api::PosterInput)
VC_API_INPUT(vc::api::SetPosterInput)
VC_API_INPUT(vc::api::UploadPosterInput)
VC_API_OUTPUT(vc::api::PosterOptions)
VC_API_OUTPUT(vc::api::PosterResult)
