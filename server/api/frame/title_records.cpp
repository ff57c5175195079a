// The codecs of the browse records, built once (see README.md).
#include "api/frame/title_records.h"
#include "api/frame/codec.h"

// Only the outermost records of a request or reply are listed here. Records nested in them, such
// as Movie in MovieList or Episode in SeasonDetail, have no line of their own.
VC_API_INPUT(vc::api::PageInput)
VC_API_INPUT(vc::api::TitleIdInput)
VC_API_INPUT(vc::api::SeasonInput)
VC_API_INPUT(vc::api::TmdbLookupInput)
VC_API_OUTPUT(vc::api::MovieList)
VC_API_OUTPUT(vc::api::ShowList)
VC_API_OUTPUT(vc::api::MovieDetail)
VC_API_OUTPUT(vc::api::ShowDetail)
VC_API_OUTPUT(vc::api::SeasonDetail)
VC_API_OUTPUT(vc::api::MovieCopies)
VC_API_OUTPUT(vc::api::ShowCopies)

#include "api/frame/collection_records.h"

VC_API_INPUT(vc::api::CollectionInput)
VC_API_OUTPUT(vc::api::LibraryCollections)
VC_API_OUTPUT(vc::api::LibraryCollectionDetail)
