// The codecs of the search records, built once (see README.md).
#include "api/browse/search_records.h"
#include "api/frame/codec.h"

VC_API_INPUT(vc::api::SearchInput)
VC_API_OUTPUT(vc::api::SearchResults)
