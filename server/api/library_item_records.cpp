/*
 * Registers ItemsInput as input and ItemList as output for the codec.
 */
#include "api/codec.h"
#include "api/library_item_records.h"

VC_API_INPUT(vc::api::ItemsInput)
VC_API_OUTPUT(vc::api::ItemList)
