// The codecs of the poster routes' records.
#include "api/details/poster_routes.h"
#include "api/frame/codec.h"

VC_API_INPUT(vc::api::PosterInput)
VC_API_INPUT(vc::api::SetPosterInput)
VC_API_INPUT(vc::api::UploadPosterInput)
VC_API_OUTPUT(vc::artwork::PosterOptions)
VC_API_OUTPUT(vc::artwork::PosterResult)
