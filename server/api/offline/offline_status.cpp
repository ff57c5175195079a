/*
 * Turns stored download records and running transfers into the records the offline operations
 * answer with, and withdraws downloads or ends their transfers. The public id ties the parts
 * together: the URLs, the playback session id and the transfer's record are all built from it.
 * offline_view joins a database row with the state worked out for it, while transfer_info fills
 * the description that transfer_view later reads back for the list of transfers. Nothing is kept
 * here between calls; the state lives in the database, the transfer registry and the session
 * manager.
 */
#include "api/offline/offline_status.h"

#include <fmt/format.h>

#include "activity/records.h"
#include "api/frame/problem.h"
#include "base/json.h"
#include "db/errors.h"
#include "db/queries.h"
#include "db/time_text.h"
#include "netguard/guard.h"
#include "offline/access.h"
#include "playback/sessions/manager.h"

namespace vc::api {

// The id is derived, not stored: "abc" gives "o-abc". end_transfer rebuilds it to stop the
// session, so a session started under another form would not be found there.
std::string offline_session_id(std::string_view public_id) {
  return fmt::format("o-{}", public_id);
}

// Uppercase letters are refused, not folded, and so are the digits 0, 1, 8 and 9.
bool offline_id(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

// The pair is URL first, protocol second; offline_view unpacks it in that order. A mode other than
// "direct", even an unknown one, gets the HLS address.
std::pair<std::string, std::string> offline_url(std::string_view public_id, std::string_view mode) {
  if (mode == "direct") return {fmt::format("/api/offline/{}/stream", public_id), "file"};
  return {fmt::format("/api/offline/{}/hls/master.m3u8", public_id), "hls"};
}

OfflineItem offline_item(std::string_view snapshot) {
  OfflineItem out;
  auto v = json::parse(snapshot);
  // Text that is not JSON at all gives an empty item, so one bad snapshot does not fail a whole
  // list.
  if (!v) return out;
  activity::Item item;
  // What could be read stays, field by field, even when the rest does not.
  (void)json::from_value(*v, item);
  out.type = item.type;
  out.movie_id = item.movie_id;
  out.show_id = item.show_id;
  out.episode_id = item.episode_id;
  out.title = item.title;
  out.show_title = item.show_title;
  out.season_number = item.season_number;
  out.episode_number = item.episode_number;
  out.year = item.year;
  out.poster_path = item.poster_path;
  out.art_path = item.art_path;
  return out;
}

std::optional<int64_t> request_file_id(const db::OfflineDownload& d) {
  auto v = json::parse(d.request);
  if (!v || !v->is_object()) return std::nullopt;
  const auto* id = v->as_object().if_contains("fileId");
  // A fileId sent as a string or a fraction counts as absent, just as 0 does.
  if (id == nullptr || !id->is_int64() || id->as_int64() == 0) return std::nullopt;
  return id->as_int64();
}

OfflineDownload offline_view(const offline::DownloadState& st, const db::OfflineDownload& d) {
  OfflineDownload v;
  v.id = d.public_id;
  // The row's own file link wins; the stored request's fileId stands in when the link is null, and
  // 0 means neither is known.
  v.file_id = d.media_file_id ? *d.media_file_id : request_file_id(d).value_or(0);
  v.state = st.state;
  // The replacing file and the revoker are passed on only in the state they belong to; otherwise
  // they stay 0 and empty.
  v.replaced_by = st.state == "replaced" ? st.replaced_by : 0;
  v.revoked_by = st.state == "revoked" ? st.revoked_by : "";
  v.mode = d.mode;
  std::tie(v.url, v.protocol) = offline_url(d.public_id, d.mode);
  v.size_bytes = d.size_bytes;
  // A download that is not direct has an estimated size until completed_at is set; a direct one is
  // never marked as estimated.
  v.size_estimated = d.mode != "direct" && !d.completed_at;
  v.quality = d.quality;
  v.created_at = db::parse_time(d.created_at);
  v.item = offline_item(d.item);
  v.device_state = d.device_state;
  v.device_name = d.device_name;
  // A zero time means no sync time could be read, so the field stays unset instead of showing a
  // zero date.
  if (Time t = db::parse_time(d.synced_at); !t.is_zero()) v.synced_at = t;
  v.completed_at = db::parse_time_ptr(d.completed_at);
  v.revoked_at = db::parse_time_ptr(d.revoked_at);
  v.bytes_sent = d.bytes_sent;
  return v;
}

std::optional<Error> offline_state_error(const offline::DownloadState& st) {
  if (st.state == "revoked") return problem(403, "this download was revoked");
  if (st.state == "replaced" || st.state == "gone")
    return problem(410, "the file of this download was " + st.state);
  return std::nullopt;
}

void revoke_for_access(const Context& ctx, const OfflineDeps& d, int64_t user_id) {
  auto n = d.queries.get<db::OfflineDownloadQueries>().revoke_user_offline_downloads(ctx, user_id);
  if (!n) {
    d.log.warn("could not revoke downloads", {{"user", user_id}, {"err", n.error()}});
    return;
  }
  // Callers may repeat this on each request; once nothing is left to revoke, the count is 0 and no
  // line is logged.
  if (*n > 0)
    d.log.info("offline downloads revoked: access withdrawn",
               {{"user", user_id}, {"downloads", *n}});
}

void end_transfer(const std::string& public_id, const OfflineDeps& d) {
  d.transfers->forget(public_id);
  d.start.manager.stop(offline_session_id(public_id));
}

bool person_may_download(const Context& ctx, const OfflineDeps& d, bool is_admin) {
  return offline::may_download(offline::access_setting(ctx, &d.settings), is_admin);
}

// session may be null, as when no playback session serves the request; session_id then stays
// empty, and transfer_view takes that as the sign to skip the speed lookup.
offline::Info transfer_info(const Context& ctx, const db::OfflineDownload& d, int64_t user_id,
                            std::string_view user_name, int64_t file_id,
                            const playback::Session* session) {
  offline::Info in{.record = d.public_id,
                   .user_id = user_id,
                   .user_name = std::string(user_name),
                   .device_name = d.device_name,
                   .file_id = file_id,
                   .item = d.item,
                   .quality = d.quality,
                   .mode = d.mode,
                   .size_bytes = d.size_bytes,
                   .estimated = d.mode != "direct"};
  auto [facts, found] = netguard::from(ctx);
  // The condition groups as (!found || proxied): without network facts, or behind a proxy, the
  // request counts as remote and its address is not classified. The address is still recorded
  // below when there is one.
  in.network = !found || facts.proxied ? "remote" : netguard::classify(facts.ip);
  if (found && facts.ip) in.ip = facts.ip->to_string();
  if (session != nullptr) {
    in.session_id = session->id;
    in.encoder = session->encoder;
  }
  return in;
}

OfflineTransfer transfer_view(bool is_admin, const OfflineDeps& d, const offline::Transfer& t) {
  const offline::Info& in = t.info;
  OfflineTransfer v{.download_id = in.record,
                    .user = {.id = in.user_id, .name = in.user_name},
                    .device_name = in.device_name,
                    .file_id = in.file_id,
                    .item = offline_item(in.item),
                    .quality = in.quality,
                    .mode = in.mode,
                    .network = in.network,
                    .size_bytes = in.size_bytes,
                    .size_estimated = in.estimated,
                    .bytes_sent = t.bytes_sent,
                    .bandwidth = t.bandwidth,
                    .progress = t.progress,
                    .started_at = t.started_at,
                    .last_seen_at = t.last_seen_at};
  if (in.mode == "transcode") v.encoder = in.encoder;
  if (!in.session_id.empty()) {
    // The session can have ended since the transfer was described; speed is then left unset.
    if (auto s = d.start.manager.get(in.session_id)) v.speed = (*s)->speed();
  }
  // The address is shown to admins only; for others the field keeps its default.
  if (is_admin) v.ip = in.ip;
  return v;
}

}  // namespace vc::api
