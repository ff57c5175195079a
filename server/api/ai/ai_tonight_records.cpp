/*
 * Names the Tonight records the API codec reads and writes.
 */
#include "api/ai/ai_tonight.h"
#include "api/frame/codec.h"

VC_API_INPUT(vc::api::SetTonightInput)
VC_API_OUTPUT(vc::aiviewing::Tonight)
