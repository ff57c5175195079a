// The codecs of the sign-in status records, built once (see README.md).
#include "api/accounts/auth_status_records.h"

#include "api/frame/codec.h"

VC_API_OUTPUT(vc::api::AuthStatus)
