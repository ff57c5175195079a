/*
 * Declares the layout operations' inputs and their answer to the codec.
 */
#include "api/browse/screen_rows_routes.h"
#include "api/frame/codec.h"

VC_API_INPUT(vc::api::ScreenInput)
VC_API_INPUT(vc::api::UpdateRowLayoutInput)
VC_API_OUTPUT(vc::api::RowLayout)
