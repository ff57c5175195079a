// Direct play: GET and HEAD /api/files/{id}/stream answer the library file
// itself, unchanged, with ranges and conditional requests. The file is the
// one its row names, opened only inside the library folder that holds it;
// the bytes count for the play named by the "play" query.
#pragma once

#include <memory>

#include "api/frame/always.h"
#include "api/frame/deps.h"
#include "api/frame/operation.h"
#include "api/frame/router.h"
#include "db/library_queries.h"
#include "db/media_file_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"

namespace vc::activity {
class Streams;
}
namespace vc::playback {
class Transcoder;
}

namespace vc::api {

struct FileStreamDeps {
  db::Statements<db::MediaFileQueries, db::TitleQueries, db::LibraryQueries> queries;
  // The activity tracker; activity::Off: no play check and no byte
  // counting.
  Always<activity::Streams> activity;
  // The playback manager (TranscoderOff: no session to mark as used).
  playback::Transcoder& playback;
  // Upload pacing and the plays it holds back (UploadPacingOff and
  // PacedPlaysOff on a server without them: no pacing mark).
  Always<UploadPacing> upload;
  Always<PacedPlays> paced_plays;
};

// Registers GET /api/files/{id}/stream (HEAD reaches it too) as a raw media
// route: errors are plain text, not problem documents.
void register_file_stream(Api& api, Router& router, const FileStreamDeps& d);

}  // namespace vc::api
