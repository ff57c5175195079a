/*
 * Binds the frame's codec macros to the library grid's records.
 */
#include "api/browse/library_item_records.h"
#include "api/frame/codec.h"

VC_API_INPUT(vc::api::ItemsInput)
VC_API_OUTPUT(vc::catalogue::ItemList)
