// Statements over offline downloads: the files people took to their devices,
// with the device, the file version, what was asked for (so a transcoding
// download's session can be made again) and two states: what the server
// allows ("ready", "restart", "revoked") and what the device last reported
// ("queued", "downloading", "downloaded"). "revoked" is final: no statement
// moves a record out of it, and the first revocation's reason, admin and
// time stay.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

// A whole offline_downloads row, in column order.
struct OfflineDownload {
  int64_t id = 0;
  std::string public_id;
  int64_t user_id = 0;
  std::string device_key;
  std::string device_name;
  std::optional<int64_t> media_file_id;  // cleared when the file is deleted
  std::string item_type;                 // "movie", "episode" or empty (unmatched)
  int64_t item_id = 0;
  std::string item;  // JSON snapshot of the item's titles and artwork
  int64_t file_size = 0;
  std::string file_mtime;
  std::string mode;  // "direct", "remux", "audio" or "transcode"
  std::string quality;
  std::string request;  // the playback request as JSON
  std::string init_hash;
  int64_t size_bytes = 0;
  int64_t bytes_sent = 0;
  std::string state;
  std::string device_state;
  std::string created_at;
  std::optional<std::string> completed_at;
  std::string synced_at;
  std::optional<std::string> revoked_at;
  std::string revoked_by;  // "admin", "access" or empty
  std::optional<int64_t> revoked_by_user;
};
BOOST_DESCRIBE_STRUCT(OfflineDownload, (),
                      (id, public_id, user_id, device_key, device_name, media_file_id, item_type,
                       item_id, item, file_size, file_mtime, mode, quality, request, init_hash,
                       size_bytes, bytes_sent, state, device_state, created_at, completed_at,
                       synced_at, revoked_at, revoked_by, revoked_by_user))

// A whole record followed by its owner and revoking admin: read with
// query_joined, as ListMoviesRow is.
struct ListAllOfflineDownloadsRow {
  OfflineDownload offline_download;
  std::string user_name;
  int64_t user_is_admin = 0;
  std::string revoked_by_name;  // empty when none (or the admin was deleted)
};

struct CreateOfflineDownloadParams {
  std::string public_id;
  int64_t user_id = 0;
  std::string device_key;
  std::string device_name;
  std::optional<int64_t> media_file_id;
  std::string item_type;
  int64_t item_id = 0;
  std::string item = "{}";
  int64_t file_size = 0;
  std::string file_mtime;
  std::string mode;
  std::string quality;
  std::string request;
  int64_t size_bytes = 0;
};

class OfflineDownloadQueries {
 public:
  // Creation runs after delete_device_file_downloads, in one transaction,
  // so a device holds one record per file.
  Result<OfflineDownload> create_offline_download(const Context& ctx,
                                                  const CreateOfflineDownloadParams& p) const;
  // An absent file matches nothing.
  Status delete_device_file_downloads(const Context& ctx, int64_t user_id,
                                      std::string_view device_key,
                                      std::optional<int64_t> media_file_id) const;
  Result<OfflineDownload> get_offline_download(const Context& ctx,
                                               std::string_view public_id) const;
  // Newest first.
  Result<std::vector<OfflineDownload>> list_user_offline_downloads(const Context& ctx,
                                                                   int64_t user_id) const;
  Result<std::vector<OfflineDownload>> list_device_offline_downloads(
      const Context& ctx, int64_t user_id, std::string_view device_key) const;
  Result<std::vector<ListAllOfflineDownloadsRow>> list_all_offline_downloads(
      const Context& ctx) const;

  // "queued" to "downloading" when the file is first served.
  Status mark_offline_downloading(const Context& ctx, int64_t id) const;
  // A sync's report: size only when above 0, completed_at once.
  Status set_offline_device_state(const Context& ctx, std::string_view device_state, int64_t size,
                                  int64_t id) const;
  Status touch_device_offline_downloads(const Context& ctx, int64_t user_id,
                                        std::string_view device_key) const;
  Status add_offline_bytes(const Context& ctx, int64_t bytes, int64_t id) const;
  // Unless revoked.
  Status set_offline_init_hash(const Context& ctx, std::string_view hash, std::string_view state,
                               int64_t id) const;
  // "restart" to "ready".
  Status restart_offline_download(const Context& ctx, int64_t id) const;
  // Unless revoked already.
  Status revoke_offline_download(const Context& ctx, std::string_view revoked_by,
                                 std::optional<int64_t> admin_id, int64_t id) const;
  // Every record of the person not yet revoked, for "access"; how many.
  Result<int64_t> revoke_user_offline_downloads(const Context& ctx, int64_t user_id) const;
  Status delete_offline_download(const Context& ctx, int64_t id) const;

  // Present files, newest first, for a download whose file went.
  Result<std::vector<int64_t>> list_present_movie_file_ids(const Context& ctx,
                                                           std::optional<int64_t> movie_id) const;
  Result<std::vector<int64_t>> list_present_episode_file_ids(const Context& ctx,
                                                             int64_t episode_id) const;
};

}  // namespace vc::db
