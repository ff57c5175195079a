// The file view of a library file as the title pages and the file routes
// answer it: its row read under its library's folder, with what the DVR
// recorded on the files it made.
#pragma once

#include <span>
#include <string_view>

#include "api/frame/title_records.h"
#include "base/context.h"
#include "base/error.h"
#include "db/media_file_queries.h"

namespace vc::dvr {
class Household;
}

namespace vc::api {

// The file view of a media_files row found under root.
MediaFile media_file_from_db(std::string_view root, const db::MediaFile& f);
// Sets what the DVR recorded on the files it made, read for all of them at
// once; nothing without the DVR.
Status decorate_recording_files(const Context& ctx, const dvr::Household& recordings,
                                std::span<MediaFile> files);

}  // namespace vc::api
