// The records of the guide routes. The settings and status are the guide
// service's own records (guide/service.h), sent as they are.
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/live_tv_programme_records.h"
#include "api/frame/schema.h"
#include "guide/service.h"

namespace vc::api {

// The published descriptions of the guide service's own records, which know
// nothing of the API's rules.
template <>
struct ApiFieldsOf<guide::ListingsStatus> {
  // Each member string names a field of the guide service's struct, so renaming a field there
  // means changing it here too. The values listed for state are open-ended: a client has to cope
  // with one it doesn't know.
  static constexpr FieldRule api_fields[] = {
      {.member = "state",
       .doc = "off, waiting, fetching, ok, stale, firmware (the tuner's firmware gives no "
              "DeviceAuth), refused (SiliconDust refused the tuner or account), unavailable "
              "(SiliconDust is down or busy), failed or no_tuner. Other values may follow."},
      {.member = "message", .doc = "What the state means and what to do about it."},
      {.member = "last_attempt_at", .doc = "When the last fetch began."},
      {.member = "last_success_at", .doc = "When the last fetch succeeded."},
      {.member = "next_at", .doc = "When the next fetch is due."},
      {.member = "programmes", .doc = "Programmes in the listings."},
      {.member = "listed_through", .doc = "When the last listing ends."},
      {.member = "matched", .doc = "Channels the feed lists."},
      {.member = "flagged", .doc = "Channels matched by number whose names disagree."},
      {.member = "missing", .doc = "Channels the feed doesn't list; they still play."},
      {.member = "overlaps",
       .doc = "Programmes in the last fetch moved to start when the one before ended."},
      {.member = "dropped", .doc = "Programmes in the last fetch left out as invalid."},
      {.member = "refreshes_left", .doc = "How many more times Refresh now works today."}};
};

// Like the other specialisations here, this must be seen before anything uses ApiFieldsOf for the
// type, so it belongs in this header and not in a source file.
template <>
struct ApiFieldsOf<guide::ChannelMatch> {
  // match and listings are independent: match reports what the feed said about the channel,
  // listings is what the admin chose. A channel can be missing from the feed with its switch still
  // on.
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .doc = "The lineup channel's id."},
      {.member = "number", .doc = "Its channel number."},
      {.member = "name", .doc = "Its name from the tuner."},
      {.member = "feed_name", .doc = "The feed's name for the channel."},
      {.member = "logo_url",
       .doc = "The channel's logo as a path on this server, under /api/live-tv/art/."},
      {.member = "match",
       .doc = "pending (no fetch yet), number (matched by number; the tuner gave no name to "
              "check), name (the names agree too), differs (the names disagree) or missing (the "
              "feed doesn't list it). Other values may follow."},
      {.member = "listings", .doc = "The admin's switch for this channel's listings."}};
};

// What the admin reads back. It carries status and channels beside the three values that can be
// changed; LiveTVGuideSettingsBody below takes only those three.
template <>
struct ApiFieldsOf<guide::Settings> {
  static constexpr FieldRule api_fields[] = {
      {.member = "enabled", .doc = "Fetch listings from SiliconDust about once a day."},
      {.member = "tmdb",
       .doc = "Use TMDB pictures and descriptions matched to the same programme, when TMDB is "
              "configured."},
      {.member = "email",
       .doc = "An HDHomeRun DVR account's email, sent with the tuners' device IDs when their "
              "firmware gives no DeviceAuth."},
      {.member = "status", .doc = "How the listings stand."},
      {.member = "channels", .doc = "One entry per lineup channel."}};
};

// The fields stand in the order of the arguments of configure(). The first two are both bool, so
// swapping them in a call would still compile.
struct LiveTVGuideSettingsBody {
  bool enabled = false;
  bool tmdb = true;
  // Not a std::optional, so an email left out and one sent empty look the same to the handler:
  // both arrive as an empty string.
  std::string email;
  // Only email may be left out; enabled and tmdb carry no optional mark. Designated initialisers
  // must follow the order in which FieldRule declares its members, so a new rule has to keep the
  // order used here.
  static constexpr FieldRule api_fields[] = {
      {.member = "enabled", .doc = "Fetch listings from SiliconDust about once a day."},
      {.member = "tmdb",
       .doc = "Use TMDB pictures and descriptions matched to the same programme, when TMDB is "
              "configured."},
      {.member = "email",
       .optional = true,
       .max_length = 254,
       .doc = "Empty to send DeviceAuth only."}};
};
// Reflection sees only the names listed here. A new field has to be added to the struct, to this
// list and, if it needs a rule or a description, to api_fields.
BOOST_DESCRIBE_STRUCT(LiveTVGuideSettingsBody, (), (enabled, tmdb, email))

struct LiveTVGuideSettingsInput {
  // Needs no rule of its own: the fields inside are described by their own type.
  LiveTVGuideSettingsBody body;
};
BOOST_DESCRIBE_STRUCT(LiveTVGuideSettingsInput, (), (body))

struct LiveTVGuideChannelBody {
  bool listings = true;
  static constexpr FieldRule api_fields[] = {
      {.member = "listings", .doc = "Show this channel's listings."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVGuideChannelBody, (), (listings))

struct LiveTVGuideChannelInput {
  // The channel comes from the path and the switch from the body, so the body never names the
  // channel it changes.
  std::string id;
  LiveTVGuideChannelBody body;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The channel's id."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVGuideChannelInput, (), (id, body))

// The viewer's guide window.
struct LiveTVGuideInput {
  // Both are optional so that the handler can tell a value left out from one given. No default is
  // set here: the half hour and the 3 hours in the descriptions have to be filled in by the code
  // that reads this record.
  std::optional<Time> start;
  std::optional<int64_t> hours;
  // The bounds on hours belong to the range: 1 and 6 are allowed, 0 and 7 are outside it.
  static constexpr FieldRule api_fields[] = {
      {.member = "start",
       .in = In::Query,
       .doc = "Where the window starts; when left out, the last half hour."},
      {.member = "hours",
       .in = In::Query,
       .minimum = 1,
       .maximum = 6,
       .doc = "How long the window is. Default 3."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVGuideInput, (), (start, hours))

struct LiveTVGuideState {
  bool enabled = false;
  // Empty when there is no fetch to report, which is different from stale: that flag speaks of
  // listings more than 36 hours old.
  std::optional<Time> updated_at;
  bool stale = false;
  std::optional<Time> listed_through;
  // The two times are left out of the answer when unset. The two flags have no such option, so a
  // false is still sent.
  static constexpr json::FieldOption json_options[] = {{"updated_at", json::kOmitEmpty},
                                                       {"listed_through", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "enabled", .doc = "Listings are turned on."},
      {.member = "updated_at", .doc = "When listings were last fetched."},
      {.member = "stale",
       .doc = "Listings haven't been fetched for over 36 hours and may be out of date. Channels "
              "still play."},
      {.member = "listed_through", .doc = "When the last listing ends."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVGuideState, (), (enabled, updated_at, stale, listed_through))

// A viewer channel with its listings over the window (never now or next).
struct LiveTVGuideChannel {
  std::string id;
  std::string source_id;
  std::string number;
  std::string name;
  bool enabled = false;
  bool available = false;
  std::string reason;
  std::string logo_url;
  bool favourite = false;
  // Tells two empty rows apart: false means the provider doesn't list the channel, while true with
  // no programmes means it is listed but has nothing in this window.
  bool listings = false;
  std::vector<livetv::Programme> programmes;
  // An absent favourite therefore means false, while enabled, available and listings are sent
  // either way. logo_url also has its name in the JSON spelled out as logoUrl.
  static constexpr json::FieldOption json_options[] = {{"reason", json::kOmitEmpty},
                                                       {"logo_url", json::kOmitEmpty, "logoUrl"},
                                                       {"favourite", json::kOmitEmpty}};
  // Only three of the eleven fields are described. Overlap is what counts for programmes: one
  // running from 17:30 to 18:30 belongs in a window that starts at 18:00.
  static constexpr FieldRule api_fields[] = {
      {.member = "logo_url",
       .doc = "The channel's logo from the listings provider: a path on this server."},
      {.member = "listings",
       .doc = "The provider lists this channel; false shows No listings, and the channel still "
              "plays."},
      {.member = "programmes",
       .doc = "Programmes overlapping the window, in start order. Gaps stay gaps."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVGuideChannel, (),
                      (id, source_id, number, name, enabled, available, reason, logo_url, favourite,
                       listings, programmes))

struct LiveTVGuide {
  // Not optional, unlike the request's start: a viewer who sent none learns here which window was
  // chosen. With a start of 18:00 and 3 hours, end is 21:00.
  Time start;
  Time end;
  LiveTVGuideState state;
  std::vector<LiveTVGuideChannel> channels;
  static constexpr FieldRule api_fields[] = {
      {.member = "start", .doc = "The window's start, in UTC."},
      {.member = "end", .doc = "The window's end: start + hours."},
      {.member = "channels", .doc = "The viewer's channels in the tuner service's order."}};
};
// The names must match the members exactly, and the line must stay in the struct's own namespace
// for the description to be found.
BOOST_DESCRIBE_STRUCT(LiveTVGuide, (), (start, end, state, channels))

}  // namespace vc::api
