// Statements over the household's tuners (live_tv_sources) and their
// channel lineups (live_tv_channels).
//
// A lineup refresh runs, for one tuner and inside one transaction,
// unavailable_live_channels, one upsert_live_channel per lineup entry (all
// with one last-seen time) and refreshed_live_source: readers then see the
// old lineup or the new one, never a mix.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vc::db {

// One row of live_tv_sources.
struct LiveTvSource {
  std::string id;
  std::string kind;
  std::string device_id;
  std::string name;
  std::string address;
  std::string model;
  std::string firmware;
  int64_t tuner_count = 0;
  int64_t enabled = 0;
  std::string refreshed_at;  // database time text; empty until the first lineup read
  std::string last_error;    // the last failed refresh's text; empty after a good one
};
BOOST_DESCRIBE_STRUCT(LiveTvSource, (),
                      (id, kind, device_id, name, address, model, firmware, tuner_count, enabled,
                       refreshed_at, last_error))

// One row of live_tv_channels.
struct LiveTvChannel {
  std::string id;
  std::string source_id;
  std::string provider_key;
  std::string number;
  std::string name;
  std::string stream_path;
  int64_t enabled = 0;
  int64_t available = 0;
  int64_t copy_protected = 0;
  int64_t major = 0;
  int64_t minor = 0;
  std::string last_seen_at;
};
BOOST_DESCRIBE_STRUCT(LiveTvChannel, (),
                      (id, source_id, provider_key, number, name, stream_path, enabled, available,
                       copy_protected, major, minor, last_seen_at))

// What a new tuner row is made from; the other columns take their defaults.
struct NewLiveSource {
  std::string id;
  std::string device_id;
  std::string name;
  std::string address;
  std::string model;
  std::string firmware;
  int64_t tuner_count = 0;
};

// One lineup entry as upsert_live_channel writes it.
struct LiveChannelEntry {
  std::string id;  // kept only when the channel is new
  std::string source_id;
  std::string provider_key;
  std::string number;
  std::string name;
  std::string stream_path;
  bool copy_protected = false;
  int64_t major = 0;
  int64_t minor = 0;
  std::string last_seen_at;
};

class LiveTvQueries {
 public:
  // Inserts a tuner (kind "hdhomerun", enabled, never refreshed) and returns
  // the stored row; a device already stored fails the uniqueness rule.
  Result<LiveTvSource> create_live_source(const Context& ctx, const NewLiveSource& s) const;
  // The tuner with that id; kNoRows when there is none.
  Result<LiveTvSource> get_live_source(const Context& ctx, std::string_view id) const;
  // Every tuner, ordered by name, then id.
  Result<std::vector<LiveTvSource>> list_live_sources(const Context& ctx) const;
  // Sets the admin-editable columns.
  Status update_live_source(const Context& ctx, std::string_view name, std::string_view address,
                            bool enabled, std::string_view id) const;
  // Records a good lineup read and clears last_error.
  Status refreshed_live_source(const Context& ctx, std::string_view model,
                               std::string_view firmware, int64_t tuner_count,
                               std::string_view refreshed_at, std::string_view id) const;
  // Records a failed refresh's text; nothing else changes.
  Status failed_live_source(const Context& ctx, std::string_view last_error,
                            std::string_view id) const;
  // Deletes the tuner and, through the table rules, its channels and what
  // hangs on them. An unknown id changes nothing.
  Status delete_live_source(const Context& ctx, std::string_view id) const;

  // The channel with that id; kNoRows when there is none.
  Result<LiveTvChannel> get_live_channel(const Context& ctx, std::string_view id) const;
  // Every channel of every tuner, ordered by major, minor, then id.
  Result<std::vector<LiveTvChannel>> list_live_channels(const Context& ctx) const;
  // Inserts a channel, or updates the one with the same tuner and provider
  // key: it keeps its id and enabled switch and becomes available again.
  Status upsert_live_channel(const Context& ctx, const LiveChannelEntry& c) const;
  // Marks every channel of the tuner unavailable.
  Status unavailable_live_channels(const Context& ctx, std::string_view source_id) const;
  // The admin's switch of one channel.
  Status enable_live_channel(const Context& ctx, bool enabled, std::string_view id) const;
};

}  // namespace vc::db
