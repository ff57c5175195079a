// The codecs of the file routes' records.
#include "api/frame/file_records.h"
#include "api/frame/codec.h"

// Lists the records a route takes or returns directly. Nested ones, such as ApplyMatchBody or
// UnmatchedFile, have no line here, and LineUp and GroupResult come from vc::metadata instead of
// this namespace.
VC_API_INPUT(vc::api::ListFilesInput)
VC_API_OUTPUT(vc::api::MediaFileList)
VC_API_INPUT(vc::api::FileIdInput)
VC_API_INPUT(vc::api::SearchCandidatesInput)
VC_API_OUTPUT(vc::api::CandidateList)
VC_API_INPUT(vc::api::ApplyMatchInput)
VC_API_INPUT(vc::api::LibraryCandidatesInput)
VC_API_OUTPUT(vc::api::UnmatchedGroupList)
VC_API_INPUT(vc::api::LineUpInput)
VC_API_OUTPUT(vc::metadata::LineUp)
VC_API_INPUT(vc::api::MatchFilesInput)
VC_API_OUTPUT(vc::metadata::GroupResult)
VC_API_INPUT(vc::api::IgnoreFilesInput)
VC_API_OUTPUT(vc::api::MediaFileDetail)
