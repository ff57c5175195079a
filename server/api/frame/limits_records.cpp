// The codecs of the limits records, built once (see README.md).
#include "api/frame/limits_records.h"

#include "api/frame/codec.h"

VC_API_INPUT(vc::api::UserPathInput)
VC_API_INPUT(vc::api::UserLimitsInput)
VC_API_INPUT(vc::api::UserLimitTitleInput)
VC_API_INPUT(vc::api::TitlePathInput)
VC_API_OUTPUT(vc::api::UserLimitsState)
VC_API_OUTPUT(vc::api::LimitsCheck)
VC_API_OUTPUT(vc::api::TitleViewerList)
