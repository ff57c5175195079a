// The codecs of the cast token route's records, built once (see README.md).
#include "api/details/cast_records.h"

#include "api/frame/codec.h"

VC_API_OUTPUT(vc::api::CastToken)
