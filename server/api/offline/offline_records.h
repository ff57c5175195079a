// The records of the offline download operations: the view of a download
// record, the plan, the list with its transfers, the token and the device
// sync.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/schema.h"
#include "base/time.h"
#include "playback/decision/records.h"

namespace vc::api {

// The item snapshot of a download as the API shows it.
struct OfflineItem {
  std::string type;
  // Optional, so that a missing id is left out of the JSON and cannot be mistaken for id 0.
  std::optional<int64_t> movie_id, show_id, episode_id;
  std::string title;
  std::string show_title;
  std::optional<int64_t> season_number, episode_number, year;
  std::string poster_path, art_path;
  // type and title are not listed, so they are written even when empty.
  static constexpr json::FieldOption json_options[] = {
      {"movie_id", json::kOmitEmpty},      {"show_id", json::kOmitEmpty},
      {"episode_id", json::kOmitEmpty},    {"show_title", json::kOmitEmpty},
      {"season_number", json::kOmitEmpty}, {"episode_number", json::kOmitEmpty},
      {"year", json::kOmitEmpty},          {"poster_path", json::kOmitEmpty},
      {"art_path", json::kOmitEmpty},
  };
  // A rule names its field by the C++ member, while the doc texts use the API's spelling, such as
  // replacedBy for replaced_by. Renaming a member means changing both.
  static constexpr FieldRule api_fields[] = {
      {.member = "type", .doc = "movie, episode, or file for a file not matched yet."},
      {.member = "poster_path", .doc = "The movie's or the show's poster."},
      {.member = "art_path", .doc = "The movie's backdrop, or the episode's still."},
  };
  // Compares all members, and a member added later joins by itself.
  bool operator==(const OfflineItem&) const = default;
};
// The list is kept by hand: a member missing here is invisible to code that walks the described
// members. The empty parentheses are the base classes.
BOOST_DESCRIBE_STRUCT(OfflineItem, (),
                      (type, movie_id, show_id, episode_id, title, show_title, season_number,
                       episode_number, year, poster_path, art_path))

struct OfflineUser {
  // Shared by a download record and a running transfer, so a change here shows in both.
  int64_t id = 0;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(OfflineUser, (), (id, name))

// One download record as the offline operations answer it.
struct OfflineDownload {
  // The public text id, 16 characters by the rules of the path inputs below, not the row's integer
  // key.
  std::string id;
  int64_t file_id = 0;
  std::string state;
  // Zero means no replacement and is dropped from the JSON by the option below.
  int64_t replaced_by = 0;
  std::string revoked_by;
  // direct is the one value served by the stream route; the other modes are served by the hls
  // route.
  std::string mode;
  std::string protocol;
  std::string url;
  int64_t size_bytes = 0;
  bool size_estimated = false;
  std::string quality;
  Time created_at;
  OfflineItem item;
  std::optional<playback::Decision> decision;
  // Uses the words of OfflineSyncDownload. The media routes also move it from queued to
  // downloading on a fetch, without waiting for a sync.
  std::string device_state;
  std::string device_name;
  std::optional<OfflineUser> user;
  // These times are optional because the event may not have happened; a default Time would look
  // like a real date.
  std::optional<Time> synced_at;
  std::optional<Time> completed_at;
  std::optional<Time> revoked_at;
  std::string revoked_by_name;
  // Grows when a response ends, not while it runs, and can pass size_bytes because repeated ranges
  // and segments count again.
  int64_t bytes_sent = 0;
  // size_estimated and bytes_sent are not listed, so false and 0 are still written.
  static constexpr json::FieldOption json_options[] = {
      {"replaced_by", json::kOmitEmpty}, {"revoked_by", json::kOmitEmpty},
      {"decision", json::kOmitEmpty},    {"device_state", json::kOmitEmpty},
      {"device_name", json::kOmitEmpty}, {"user", json::kOmitEmpty},
      {"synced_at", json::kOmitEmpty},   {"completed_at", json::kOmitEmpty},
      {"revoked_at", json::kOmitEmpty},  {"revoked_by_name", json::kOmitEmpty},
  };
  // The state texts are a contract with the apps. They are told to treat an unknown value as
  // revoked, so a new state would make apps that don't know it delete their copies.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .doc = "The record's ID: the offline routes and tokens name it."},
      {.member = "state",
       .doc = "ready: plays and downloads. replaced: the server has a new version of the file "
              "(replacedBy); gone: the file was deleted; keep playing the copy, mark it, and sync "
              "no progress for gone. revoked: delete the copy (an admin revoked it, or the person "
              "may no longer download). restart: a remade download session's init segment "
              "differs, so delete what was downloaded and start over. Read a value you don't "
              "know as revoked."},
      {.member = "replaced_by", .doc = "replaced only: the item's file now, to download again."},
      {.member = "revoked_by",
       .doc = "revoked only: admin, access (the person may no longer download) or user."},
      {.member = "protocol",
       .doc = "file: fetch url with Range requests, the original file. hls: url is a VOD master "
              "playlist; fetch its playlists, init segment and segments in order."},
      {.member = "url",
       .doc = "Add an offline token (createOfflineToken) as access_token, or send the device's "
              "session as a bearer token."},
      {.member = "size_bytes",
       .doc = "The file's size for file; an estimate for hls (sizeEstimated), or what the device "
              "reported once downloaded."},
      {.member = "decision",
       .doc = "Made downloads only: the playback decision, with url pointing at the offline "
              "route."},
      {.member = "synced_at", .doc = "When the device last synced or fetched."},
      {.member = "bytes_sent",
       .doc = "Everything the server has sent for this download, retries included."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineDownload, (),
                      (id, file_id, state, replaced_by, revoked_by, mode, protocol, url, size_bytes,
                       size_estimated, quality, created_at, item, decision, device_state,
                       device_name, user, synced_at, completed_at, revoked_at, revoked_by_name,
                       bytes_sent))

struct OfflineSettings {
  // The same record is the answer and the body of the change, so the allowed values are stated
  // once. It starts out empty, which is not one of them, so whoever builds an answer has to fill
  // it.
  std::string access;
  static constexpr FieldRule api_fields[] = {
      {.member = "access",
       .one_of = "none|admins|everyone",
       .doc = "Who may download to watch offline in the apps: none, admins (the default) or "
              "everyone with an account. Withdrawing it removes a person's downloads when their "
              "device next syncs."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineSettings, (), (access))

struct OfflineSettingsInput {
  // Inputs keep the JSON body in a member of its own; path, query and header values sit beside it
  // and are marked with .in.
  OfflineSettings body;
};
BOOST_DESCRIBE_STRUCT(OfflineSettingsInput, (), (body))

struct OfflinePlanBody {
  // What the device can play. Each quality lowers it with step_profile before deciding, so one
  // profile yields the whole plan.
  playback::Profile profile;
};
BOOST_DESCRIBE_STRUCT(OfflinePlanBody, (), (profile))

struct OfflinePlanInput {
  // A media file's integer id, not the text id of a download; no download record is needed to ask
  // for a plan.
  int64_t id = 0;
  OfflinePlanBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Media file ID."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflinePlanInput, (), (id, body))

struct OfflineQuality {
  // One of the names in kDownloadQualities. It says what was asked for, while mode says how it
  // would be made; a small file can have the same result under several names.
  std::string quality;
  std::string mode;
  std::string protocol;
  // Taken from the file for a direct download, else worked out from bitrate and duration, which is
  // when size_estimated matters.
  int64_t size_bytes = 0;
  bool size_estimated = false;
  std::vector<std::string> reasons;
  playback::VideoPlan video;
  playback::AudioPlan audio;
  static constexpr FieldRule api_fields[] = {
      {.member = "mode", .doc = "direct, remux, audio or transcode."},
      {.member = "protocol", .doc = "file or hls."},
      {.member = "size_estimated",
       .doc = "The size is about this much: anything but the original file."},
      {.member = "reasons", .doc = "Why a cheaper mode was not possible."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineQuality, (),
                      (quality, mode, protocol, size_bytes, size_estimated, reasons, video, audio))

struct OfflinePlan {
  int64_t file_id = 0;
  // Also the factor behind the estimated sizes: at the same bitrate, twice the duration gives
  // twice the size.
  int64_t duration_ms = 0;
  std::vector<OfflineQuality> qualities;
  std::vector<playback::AudioTrack> audio_tracks;
  std::vector<playback::SubtitleTrack> subtitles;
  static constexpr FieldRule api_fields[] = {
      {.member = "qualities",
       .doc = "Best first; several may be the same download when the file is small."},
      {.member = "audio_tracks",
       .doc = "For hls downloads, which carry one: pick it with audioIndex."},
      {.member = "subtitles",
       .doc = "Text subtitles come with every download; an image subtitle only burned in "
              "(subtitleId and burnIn), for hls downloads."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflinePlan, (), (file_id, duration_ms, qualities, audio_tracks, subtitles))

struct CreateOfflineBody {
  // The body carries the profile and the choices, not a decision from the plan, so the server
  // decides again when it creates the download.
  playback::Profile profile;
  std::optional<std::string> quality;
  // Optional, so that leaving it out stays different from asking for index 0.
  std::optional<int64_t> audio_index;
  // Has an effect together with burn_in; text subtitles need neither, as they have a route of
  // their own.
  std::optional<std::string> subtitle_id;
  std::optional<bool> burn_in;
  playback::Client client;
  // The quality rule lists the same names as kDownloadQualities; a step added there has to be
  // added here too.
  static constexpr FieldRule api_fields[] = {
      {.member = "quality",
       .optional = true,
       .one_of = "original|1080|720|480",
       .doc = "Default original."},
      {.member = "audio_index",
       .optional = true,
       .doc = "hls downloads carry one audio track; omit for the one the player would pick: the "
              "person's audio languages, else the file's default."},
      {.member = "subtitle_id",
       .optional = true,
       .max_length = 32,
       .doc = "With burnIn: a subtitle to burn into an hls download."},
      {.member = "burn_in", .optional = true},
      {.member = "client",
       .doc = "The device downloading. Its deviceId names the device in syncOffline."},
  };
};
BOOST_DESCRIBE_STRUCT(CreateOfflineBody, (),
                      (profile, quality, audio_index, subtitle_id, burn_in, client))

struct CreateOfflineInput {
  int64_t id = 0;
  // Comes from the request header. The rule gives the header's name because a C++ member cannot
  // contain a hyphen.
  std::string user_agent;
  CreateOfflineBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "Media file ID."},
      {.member = "user_agent", .in = In::Header, .name = "User-Agent"},
  };
};
BOOST_DESCRIBE_STRUCT(CreateOfflineInput, (), (id, user_agent, body))

struct ListOfflineInput {
  std::optional<bool> all;
  static constexpr FieldRule api_fields[] = {
      {.member = "all",
       .in = In::Query,
       .doc = "Admins: everyone's downloads instead of your own."},
  };
};
BOOST_DESCRIBE_STRUCT(ListOfflineInput, (), (all))

struct OfflineTransfer {
  // Matches the id of an OfflineDownload, so a client can join the transfers to the items.
  std::string download_id;
  OfflineUser user;
  std::string device_name;
  int64_t file_id = 0;
  OfflineItem item;
  std::string quality;
  std::string mode;
  std::string encoder;
  double speed = 0;
  std::string network;
  std::string ip;
  int64_t size_bytes = 0;
  bool size_estimated = false;
  // Covers this transfer alone, unlike the field of the same name in OfflineDownload, which covers
  // the download's whole life.
  int64_t bytes_sent = 0;
  // Bits, while the sizes around it are bytes: 30,000,000 bytes in 30 seconds are 8,000,000 bits
  // per second.
  int64_t bandwidth = 0;
  // For hls the media route reports (segment + 1) / segments, for a direct file (range start +
  // bytes sent) / file size. It is therefore a position and not a share of bytes_sent: a resumed
  // file starts well above 0.
  double progress = 0;
  Time started_at;
  Time last_seen_at;
  // A speed of 0 is left out, while a bandwidth or progress of 0 is still written, since there it
  // is a real reading.
  static constexpr json::FieldOption json_options[] = {
      {"encoder", json::kOmitEmpty},
      {"speed", json::kOmitEmpty},
      {"ip", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "encoder", .doc = "A transcode's encoder."},
      {.member = "speed", .doc = "A transcode's ffmpeg speed, as a multiple of real time."},
      {.member = "network", .doc = "local, tailnet or remote."},
      {.member = "ip", .doc = "The address fetching it, for admins only (API level 34)."},
      {.member = "bytes_sent", .doc = "Sent since this transfer started."},
      {.member = "bandwidth", .doc = "Bits per second over the last 30 seconds."},
      {.member = "progress", .doc = "How far through the download the device has fetched, 0 to 1."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineTransfer, (),
                      (download_id, user, device_name, file_id, item, quality, mode, encoder, speed,
                       network, ip, size_bytes, size_estimated, bytes_sent, bandwidth, progress,
                       started_at, last_seen_at))

struct OfflineDownloadList {
  // The stored records. A download that nobody is fetching appears here without an entry in
  // transfers.
  std::vector<OfflineDownload> items;
  std::vector<OfflineTransfer> transfers;
  static constexpr FieldRule api_fields[] = {
      {.member = "items", .doc = "Newest first."},
      {.member = "transfers", .doc = "Downloads fetched in the last minute, oldest first."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineDownloadList, (), (items, transfers))

struct DeleteOfflineInput {
  std::string id;
  std::optional<bool> revoke;
  // Equal minimum and maximum lengths ask for exactly 16 characters, so another length breaks the
  // rule.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .min_length = 16, .max_length = 16},
      {.member = "revoke",
       .in = In::Query,
       .doc = "Admins: revoke even your own download, so its device deletes it at its next "
              "sync, instead of removing the record."},
  };
};
BOOST_DESCRIBE_STRUCT(DeleteOfflineInput, (), (id, revoke))

struct OfflineIDInput {
  std::string id;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .min_length = 16, .max_length = 16},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineIDInput, (), (id))

struct OfflineToken {
  // offline_fetch compares the download it was made for with the id in the path and answers 401
  // when they differ. serve_hls copies it into the URLs of the playlists fetched with it.
  std::string token;
  Time expires_at;
  std::string param;
  static constexpr FieldRule api_fields[] = {
      {.member = "token",
       .doc = "Add as ?access_token= to this download's url and every URL its playlists list. "
              "Works on this download's routes only."},
      {.member = "expires_at", .doc = "Ask for a new one before this."},
      {.member = "param", .doc = "The query parameter name, access_token."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineToken, (), (token, expires_at, param))

struct OfflineSyncDownload {
  std::string id;
  // What the device says about its own copy, separate from the state in OfflineDownload, which is
  // the server's word on the record.
  std::string device_state;
  // Leaving it out means the device reports no size, which is different from a reported 0.
  std::optional<int64_t> size_bytes;
  // The id has just an upper limit here, unlike the exact 16 in the path inputs.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .max_length = 64},
      {.member = "device_state",
       .one_of = "queued|downloading|downloaded|removed",
       .doc = "removed: the copy is gone from the device (deleted, or never made); the record "
              "goes."},
      {.member = "size_bytes",
       .optional = true,
       .minimum = 0,
       .doc = "What the download takes on the device, once downloaded."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineSyncDownload, (), (id, device_state, size_bytes))

struct OfflineSyncProgress {
  // Optional, because file_id is what names the thing watched; an entry can come without a
  // download.
  std::optional<std::string> download_id;
  int64_t file_id = 0;
  // An entry is either a position or a mark: position_ms 600000 with duration_ms 3600000 reports
  // ten minutes into an hour, while watched alone is a mark. The rules make all three optional and
  // do not enforce the choice.
  std::optional<int64_t> position_ms;
  std::optional<int64_t> duration_ms;
  // Has three values: true and false are both marks, and absent means no mark. A plain bool would
  // turn each position report into an unwatched mark.
  std::optional<bool> watched;
  Time at;
  static constexpr FieldRule api_fields[] = {
      {.member = "download_id", .optional = true, .max_length = 64},
      {.member = "position_ms",
       .optional = true,
       .minimum = 0,
       .doc = "A position report; omit for a mark."},
      {.member = "duration_ms", .optional = true, .minimum = 0},
      {.member = "watched",
       .optional = true,
       .doc = "Mark watched (true) or unwatched (false); omit for a position."},
      {.member = "at", .doc = "When it happened, by the device's clock."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineSyncProgress, (),
                      (download_id, file_id, position_ms, duration_ms, watched, at))

struct OfflineSyncBody {
  playback::Client client;
  // Example: the device sends 12:00 while the server's clock says 12:05, so an entry at 11:00
  // counts as 11:05. Without this, a wrong device clock would decide which play is the later one.
  Time sent_at;
  std::vector<OfflineSyncDownload> downloads;
  // A device that was offline for long sends its history in one go, up to the limit below; more
  // entries need another sync.
  std::vector<OfflineSyncProgress> progress;
  static constexpr FieldRule api_fields[] = {
      {.member = "sent_at",
       .doc = "The device's clock as it sends this; the server corrects every at by the "
              "difference from its own."},
      {.member = "downloads", .optional = true, .max_items = 5000, .doc = "What the device holds."},
      {.member = "progress",
       .optional = true,
       .max_items = 5000,
       .doc = "Per file: the newest position, and any mark after it."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineSyncBody, (), (client, sent_at, downloads, progress))

struct OfflineSyncInput {
  std::string user_agent;
  OfflineSyncBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "user_agent", .in = In::Header, .name = "User-Agent"},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineSyncInput, (), (user_agent, body))

// An item's watch state as a sync answers it.
struct OfflineWatchState {
  int64_t position_ms = 0;
  int64_t duration_ms = 0;
  bool completed = false;
  // Optional because the state belongs to the item, which may have several files.
  std::optional<int64_t> file_id;
  Time updated_at;
  static constexpr json::FieldOption json_options[] = {{"file_id", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "file_id", .doc = "Version the position refers to."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineWatchState, (),
                      (position_ms, duration_ms, completed, file_id, updated_at))

struct OfflineSyncResult {
  // Empty when the entry named no download, and then left out of the JSON.
  std::string download_id;
  int64_t file_id = 0;
  // Tells the device what became of its entry. As all outcomes are final, a failure that should be
  // tried again does not fit in this field.
  std::string outcome;
  std::optional<OfflineWatchState> watch_state;
  static constexpr json::FieldOption json_options[] = {
      {"download_id", json::kOmitEmpty},
      {"watch_state", json::kOmitEmpty},
  };
  static constexpr FieldRule api_fields[] = {
      {.member = "outcome",
       .doc = "applied; newer (a later play or mark on the server stands); unavailable (the item "
              "or file is gone). Every outcome is final: drop the entry."},
      {.member = "watch_state",
       .doc = "The item's state now; absent when it has none (never played, or unwatched)."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineSyncResult, (), (download_id, file_id, outcome, watch_state))

struct OfflineSync {
  Time server_time;
  // The person's permission in general, not the state of one download.
  bool offline = false;
  // Has to be complete: a device deletes the copies it does not find here, so leaving out a record
  // would cost the person the file.
  std::vector<OfflineDownload> downloads;
  // Matched to the request by position, so an entry that could not be applied still needs its
  // result, or those after it would be read against the wrong entries.
  std::vector<OfflineSyncResult> progress;
  static constexpr FieldRule api_fields[] = {
      {.member = "offline",
       .doc = "This person may download now. When false every download is revoked."},
      {.member = "downloads",
       .doc = "Every download this device has on the server, with its state. A download the "
              "device holds that is not listed is unknown here: delete it."},
      {.member = "progress", .doc = "One per progress entry, in the order sent."},
  };
};
BOOST_DESCRIBE_STRUCT(OfflineSync, (), (server_time, offline, downloads, progress))

}  // namespace vc::api
