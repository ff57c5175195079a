// The codecs of the sort-title records, built once (see README.md).
#include "api/frame/codec.h"
#include "api/library/sort_title_routes.h"

VC_API_INPUT(vc::api::SortTitleInput)
VC_API_OUTPUT(vc::api::SortTitleResult)
