// What every offline operation shares: the services of the area, a
// download record's view, the refusals its state means, revocation on
// withdrawn access, ending a download's transfer and session, and the
// transfer registry's records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "access/viewer.h"
#include "api/frame/always.h"
#include "api/frame/media_delivery.h"
#include "api/offline/offline_records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "db/media_file_queries.h"
#include "db/offline_download_queries.h"
#include "db/statements.h"
#include "db/title_queries.h"
#include "db/watch_state_queries.h"
#include "offline/download_state.h"
#include "offline/transfers.h"
#include "playstart/services.h"
#include "watchstate/service.h"

namespace vc::db {
class FileExtraQueries;
class FileItemQueries;
class LibraryQueries;
}  // namespace vc::db
namespace vc::settings {
class Store;
}
namespace vc::auth {
class Service;
}
namespace vc::access {
class Service;
}
namespace vc::http {
class Request;
}

namespace vc::api {

// The offline area's statements: the records and what they mean now, the
// file's items, the person's watch state and where a watched point lies,
// the history snapshot and the file's library; the writes run in their own
// transactions.
using OfflineReads = db::Statements<db::OfflineDownloadQueries, db::MediaFileQueries,
                                    db::TitleQueries, db::WatchStateQueries, db::FileExtraQueries,
                                    db::FileItemQueries, db::LibraryQueries>;

struct OfflineDeps {
  OfflineReads queries;
  // Who may download ("offline.access").
  const settings::Store& settings;
  // The play start's services: the playable file check, the decision's
  // capabilities and sidecars, the manager (TranscoderOff: hls downloads
  // are refused with 503 and their routes answer 404), the keyframe store.
  playstart::Services start;
  // The subtitle route's services.
  SessionMediaDeps media;
  // The offline tokens' maker.
  std::shared_ptr<auth::Service> auth;
  // Everyone's viewers, for the admins' list.
  access::Service& access;
  // The transfers being fetched now.
  Always<offline::Transfers> transfers;
  // Offline progress and marks; absent: progress entries answer
  // "unavailable".
  watchstate::Service* watch = nullptr;
  Clock* clock = nullptr;  // the system clock when absent
  log::Logger log = log::default_logger();
};

// A download's playback session id.
std::string offline_session_id(std::string_view public_id);

// Direct downloads fetch the file, everything else a VOD master.
std::pair<std::string, std::string> offline_url(std::string_view public_id, std::string_view mode);
// A snapshot that does not read keeps what could be read.
OfflineItem offline_item(std::string_view snapshot);
// The fileId of the stored request, when it reads and is not 0.
std::optional<int64_t> request_file_id(const db::OfflineDownload& d);
// Every key but decision, user and revokedByName.
OfflineDownload offline_view(const offline::DownloadState& st, const db::OfflineDownload& d);
// 403 for revoked, 410 for replaced and gone; none for ready and restart.
std::optional<Error> offline_state_error(const offline::DownloadState& st);
// Revokes every download of a person who may no longer download; never
// fails its caller (a failure is logged).
void revoke_for_access(const Context& ctx, const OfflineDeps& d, int64_t user_id);
// Forgets the download's transfer and stops its session.
void end_transfer(const std::string& public_id, const OfflineDeps& d);
// Whether the person may download now.
bool person_may_download(const Context& ctx, const OfflineDeps& d, bool is_admin);
// Whether text is a public id: 16 characters of a-z and 2-7.
bool offline_id(std::string_view text);

// The transfer's description for a media request of the download.
offline::Info transfer_info(const Context& ctx, const db::OfflineDownload& d, int64_t user_id,
                            std::string_view user_name, int64_t file_id,
                            const playback::Session* session);
OfflineTransfer transfer_view(bool is_admin, const OfflineDeps& d, const offline::Transfer& t);

}  // namespace vc::api
