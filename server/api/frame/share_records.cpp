// The codecs of the share sign-in records, built once.
#include "api/frame/share_records.h"
#include "api/frame/codec.h"

VC_API_INPUT(vc::api::SaveShareSignInInput)
VC_API_INPUT(vc::api::ShareHostInput)
VC_API_OUTPUT(vc::api::ShareSignIns)
VC_API_OUTPUT(vc::api::ShareSignInResult)
