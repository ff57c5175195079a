// The codecs of the sign-in records, built once (see README.md).
#include "api/frame/auth_records.h"

#include "api/frame/codec.h"
#include "auth/media_token.h"

VC_API_INPUT(vc::api::SetupInput)
VC_API_INPUT(vc::api::LoginInput)
VC_API_OUTPUT(vc::api::SignInReply)
VC_API_INPUT(vc::api::ConfirmPasswordInput)
VC_API_INPUT(vc::api::ListSessionsInput)
VC_API_OUTPUT(vc::api::SessionList)
VC_API_INPUT(vc::api::RevokeSessionInput)
VC_API_INPUT(vc::api::ChangePasswordInput)
VC_API_OUTPUT(vc::auth::MediaToken)
