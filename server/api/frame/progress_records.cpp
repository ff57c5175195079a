// The codecs of the progress records, built once (see README.md).
#include "api/frame/progress_records.h"
#include "api/frame/codec.h"

VC_API_OUTPUT(vc::api::Progress)
