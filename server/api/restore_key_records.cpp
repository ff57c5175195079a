// The codecs of the restore-key records, built once (see README.md).
#include "api/restore_key_records.h"

#include "api/codec.h"

VC_API_OUTPUT(vc::api::RestoreKeyOptions)
VC_API_INPUT(vc::api::EnrolRestoreKeyInput)
VC_API_INPUT(vc::api::RestoreKeySignInInput)
VC_API_INPUT(vc::api::RemoveRestoreKeyInput)
