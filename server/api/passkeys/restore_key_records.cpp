// The codecs of the restore-key records, built once (see README.md).
#include "api/passkeys/restore_key_records.h"

#include "api/frame/codec.h"

VC_API_OUTPUT(vc::api::RestoreKeyOptions)
VC_API_INPUT(vc::api::EnrolRestoreKeyInput)
VC_API_INPUT(vc::api::RestoreKeySignInInput)
VC_API_INPUT(vc::api::RemoveRestoreKeyInput)
