/*
 * Declares ScreenInput and UpdateRowLayoutInput as API inputs and RowLayout as an API output.
 */
#include "api/codec.h"
#include "api/screen_rows_routes.h"

VC_API_INPUT(vc::api::ScreenInput)
VC_API_INPUT(vc::api::UpdateRowLayoutInput)
VC_API_OUTPUT(vc::api::RowLayout)
