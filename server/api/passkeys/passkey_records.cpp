// The codecs of the passkey and pairing records, built once (see README.md).
#include "api/passkeys/passkey_records.h"

#include "api/frame/codec.h"

// Each line names a record that a route takes or returns directly. Records that occur only inside
// these, such as PasskeyReply or PairedUser, have no line of their own. A new route record needs
// one.
VC_API_OUTPUT(vc::api::PasskeyOptionsOutput)
VC_API_INPUT(vc::api::PasskeySignInInput)
VC_API_INPUT(vc::api::AddPasskeyInput)
VC_API_INPUT(vc::api::RenamePasskeyInput)
VC_API_INPUT(vc::api::PasskeyIdInput)
VC_API_INPUT(vc::api::PasskeyReplyInput)
VC_API_OUTPUT(vc::api::PasskeyView)
VC_API_OUTPUT(vc::api::PasskeyList)
VC_API_INPUT(vc::api::PairingStartInput)
VC_API_OUTPUT(vc::api::PairingStartReply)
VC_API_INPUT(vc::api::PairingClaimInput)
VC_API_OUTPUT(vc::api::PairingClaimReply)
VC_API_INPUT(vc::api::PairingCodeInput)
VC_API_INPUT(vc::api::PairingApproveInput)
VC_API_OUTPUT(vc::api::PairingInfo)
