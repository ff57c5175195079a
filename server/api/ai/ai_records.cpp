// The codecs of the AI status route's records.
#include "ai/gateway.h"
#include "api/frame/ai_status_records.h"
#include "api/frame/codec.h"

VC_API_OUTPUT(vc::ai::Status)
