// The codecs of the offline records, built once (see README.md).
#include "api/offline/offline_records.h"

#include "api/frame/codec.h"

// Lists the records that stand outermost in an operation's input or output; those that appear just
// inside others, such as OfflineItem or OfflineSyncResult, have no line of their own.
VC_API_INPUT(vc::api::OfflineSettingsInput)
VC_API_INPUT(vc::api::OfflinePlanInput)
VC_API_INPUT(vc::api::CreateOfflineInput)
VC_API_INPUT(vc::api::ListOfflineInput)
VC_API_INPUT(vc::api::DeleteOfflineInput)
VC_API_INPUT(vc::api::OfflineIDInput)
VC_API_INPUT(vc::api::OfflineSyncInput)
VC_API_OUTPUT(vc::api::OfflineSettings)
VC_API_OUTPUT(vc::api::OfflinePlan)
VC_API_OUTPUT(vc::api::OfflineDownload)
VC_API_OUTPUT(vc::api::OfflineDownloadList)
VC_API_OUTPUT(vc::api::OfflineToken)
VC_API_OUTPUT(vc::api::OfflineSync)
