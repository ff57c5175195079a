// The codecs of the AI status route's records.
#include "ai/gateway.h"
#include "api/ai_status_records.h"
#include "api/codec.h"

VC_API_OUTPUT(vc::ai::Status)
