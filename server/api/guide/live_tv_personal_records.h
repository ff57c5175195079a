// The records of the viewer's own live TV routes: starred channels, the
// listings search and reminders.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/frame/live_tv_programme_records.h"
#include "api/frame/schema.h"
#include "base/time.h"
#include "livetv/programme.h"
#include "livetv/service.h"

namespace vc::api {

// Shared by the star and unstar routes. The id is only checked for length here; whether it is one
// of the viewer's channels is settled in the handler, with a 404 if not.
struct LiveTVFavouriteInput {
  std::string id;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The channel's id."}};
};
// Boost.Describe sees only the members named in this list, so a new field has to be added here as
// well as to the struct. The same holds for the records below.
BOOST_DESCRIBE_STRUCT(LiveTVFavouriteInput, (), (id))

struct LiveTVSearchInput {
  std::string q;
  // Empty when the caller gives none; the handler then uses 50, which is also the highest value
  // allowed.
  std::optional<int64_t> limit;
  static constexpr FieldRule api_fields[] = {
      {.member = "q",
       .in = In::Query,
       .required = true,
       .min_length = 2,
       .max_length = 100,
       .doc = "Words to find in programmes' titles and episode titles."},
      {.member = "limit", .in = In::Query, .minimum = 1, .maximum = 50, .doc = "Default 50."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVSearchInput, (), (q, limit))

struct LiveTVSearchHit {
  // A full copy of the channel in each hit, so a channel with several matching programmes is
  // repeated.
  livetv::Channel channel;
  livetv::Programme programme;
};
BOOST_DESCRIBE_STRUCT(LiveTVSearchHit, (), (channel, programme))

struct LiveTVSearchOutput {
  std::vector<LiveTVSearchHit> items;
  static constexpr FieldRule api_fields[] = {
      {.member = "items", .doc = "On now and later, soonest first."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVSearchOutput, (), (items))

struct LiveTVRemindBody {
  // The rule checks only the length. The guide decides whether the programme is listed and still
  // to come, and answers 404 or 409 when it is not.
  std::string programme_id;
  static constexpr FieldRule api_fields[] = {
      {.member = "programme_id",
       .min_length = 1,
       .max_length = 64,
       .doc = "A programme from the guide or search that hasn't started."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVRemindBody, (), (programme_id))

struct LiveTVRemindInput {
  LiveTVRemindBody body;
};
BOOST_DESCRIBE_STRUCT(LiveTVRemindInput, (), (body))

struct LiveTVReminderIDInput {
  // An id that matches none of the viewer's reminders is not an error.
  std::string id;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The reminder's id."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVReminderIDInput, (), (id))

struct LiveTVReminder {
  std::string id;
  // Empty, and so left out of the JSON together with channel_name, when no current channel has the
  // reminder's number.
  std::string channel_id;
  // What ties the reminder to a channel: the id and name are looked up from it on each answer.
  std::string number;
  std::string channel_name;
  std::string programme_id;
  Time start;
  Time end;
  std::string title;
  std::string episode_title;
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
  // Kept as text and passed on as stored, so clients should accept values they do not know.
  std::string state;
  // An empty text or an unset number is dropped from the JSON rather than sent blank, so a film
  // carries no season or episode.
  static constexpr json::FieldOption json_options[] = {{"channel_id", json::kOmitEmpty},
                                                       {"channel_name", json::kOmitEmpty},
                                                       {"episode_title", json::kOmitEmpty},
                                                       {"season", json::kOmitEmpty},
                                                       {"episode", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "channel_id",
       .doc = "The viewer's channel with this number; absent when no such channel is available "
              "now."},
      {.member = "programme_id", .doc = "The listing it is for, as in the guide."},
      {.member = "state",
       .doc = "set; moved, when a refresh moved the programme to start; or gone, when it is no "
              "longer in the listings and nothing should notify. Other values may follow."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVReminder, (),
                      (id, channel_id, number, channel_name, programme_id, start, end, title,
                       episode_title, season, episode, state))

struct LiveTVReminders {
  std::vector<LiveTVReminder> items;
  // The list route replaces this default with the viewer's own preference.
  int64_t lead_minutes = 5;
  static constexpr FieldRule api_fields[] = {
      {.member = "items", .doc = "Those that haven't ended, soonest first."},
      {.member = "lead_minutes",
       .doc = "How long before a programme starts to remind the viewer: their "
              "liveTVReminderMinutes preference."}};
};
BOOST_DESCRIBE_STRUCT(LiveTVReminders, (), (items, lead_minutes))

}  // namespace vc::api
