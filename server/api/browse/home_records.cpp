/*
 * Binds the frame's codec macros to the Home and library-row records.
 */
#include "api/browse/home_records.h"
#include "api/frame/codec.h"

VC_API_INPUT(vc::api::HomeInput)
VC_API_INPUT(vc::api::LibraryRowsInput)
VC_API_OUTPUT(vc::catalogue::HomeData)
VC_API_OUTPUT(vc::catalogue::LibraryRows)
