// The codecs of the account records, built once (see README.md).
#include "api/accounts/account_records.h"

#include "api/frame/codec.h"

VC_API_OUTPUT(vc::api::User)
VC_API_OUTPUT(vc::api::UserList)
VC_API_OUTPUT(vc::api::Account)
VC_API_INPUT(vc::api::CreateUserInput)
VC_API_INPUT(vc::api::UpdateUserInput)
VC_API_INPUT(vc::api::ResetUserPasswordInput)
