// The codecs of the sign-in records, built once (see README.md).
#include "api/auth_records.h"

#include "api/codec.h"

VC_API_INPUT(vc::api::SetupInput)
VC_API_INPUT(vc::api::LoginInput)
VC_API_OUTPUT(vc::api::SignInReply)
