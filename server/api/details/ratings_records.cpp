// The codecs of the review score records, built once (see README.md).
#include "api/details/ratings_routes.h"
#include "api/frame/codec.h"

VC_API_INPUT(vc::api::RefreshRatingsInput)
VC_API_OUTPUT(vc::api::RatingsOverview)
