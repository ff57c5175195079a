// The codecs of the review score records, built once (see README.md).
#include "api/codec.h"
#include "api/ratings_routes.h"

VC_API_INPUT(vc::api::RefreshRatingsInput)
VC_API_OUTPUT(vc::api::RatingsOverview)
