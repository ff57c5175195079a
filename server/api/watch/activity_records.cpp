// The codecs of the activity records, built once (see README.md).
#include "api/frame/codec.h"
#include "api/watch/activity_routes.h"

// These match the input and output types of the operations in register_activity, apart from
// NoInput and NoBody. An operation added there with a record of its own needs an entry here as
// well.
VC_API_INPUT(vc::api::HistoryInput)
VC_API_INPUT(vc::api::StopPlayInput)
VC_API_INPUT(vc::api::GroupInput)
VC_API_INPUT(vc::api::DeleteHistoryInput)
VC_API_INPUT(vc::api::StatsCardsInput)
VC_API_INPUT(vc::api::SeriesInput)
VC_API_INPUT(vc::api::HeatmapInput)
VC_API_INPUT(vc::api::UserIdInput)
VC_API_OUTPUT(vc::api::LiveActivity)
VC_API_OUTPUT(vc::activity::Page)
VC_API_OUTPUT(vc::api::HistoryGroup)
VC_API_OUTPUT(vc::api::HistoryDeleted)
VC_API_OUTPUT(vc::activity::Cards)
VC_API_OUTPUT(vc::activity::Series)
VC_API_OUTPUT(vc::activity::Heatmap)
VC_API_OUTPUT(vc::api::ActivityUsers)
VC_API_OUTPUT(vc::activity::UserDetail)
