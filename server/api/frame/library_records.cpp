// The codecs of the library and library-folder records, built once.
#include "api/frame/library_records.h"
#include "api/frame/codec.h"

// Lists the records a route takes or answers whole, inputs first. Parts such as CreateLibraryBody,
// LibraryFolder and LibraryRef have no line of their own, as they are reached as members of the
// records that hold them.
VC_API_INPUT(vc::api::ListLibrariesInput)
VC_API_INPUT(vc::api::LibraryIdInput)
VC_API_INPUT(vc::api::MatchLibraryInput)
VC_API_INPUT(vc::api::CreateLibraryInput)
VC_API_INPUT(vc::api::UpdateLibraryInput)
VC_API_INPUT(vc::api::CheckPathInput)
VC_API_INPUT(vc::api::BrowseInput)
VC_API_INPUT(vc::api::AddFolderInput)
VC_API_INPUT(vc::api::FolderInput)
VC_API_INPUT(vc::api::PlanMoveInput)
VC_API_INPUT(vc::api::MoveFoldersInput)
VC_API_OUTPUT(vc::api::LibraryList)
VC_API_OUTPUT(vc::api::Library)
VC_API_OUTPUT(vc::api::ScanRequested)
VC_API_OUTPUT(vc::library::PathCheck)
VC_API_OUTPUT(vc::library::BrowseResult)
VC_API_OUTPUT(vc::api::LibraryFolderRemoval)
VC_API_OUTPUT(vc::api::LibraryFolderMove)
