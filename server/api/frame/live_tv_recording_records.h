// The request records of the recordings routes; the answers are the
// recorder's own records (dvr/records.h, dvr/service.h).
#pragma once

#include <boost/describe.hpp>
#include <optional>
#include <string>

#include "api/frame/schema.h"
#include "base/time.h"
#include "dvr/service.h"

namespace vc::api {

// Declares what the recordings routes accept as plain structs, each carrying its limits in an
// api_fields table and its members in a BOOST_DESCRIBE_STRUCT list. Inputs that act on one
// recording or rule take its id from the path, and the larger requests nest a body struct that has
// a table of its own. Rules name members by string, so a renamed member must change in the struct,
// the table and the describe list together. Optional members keep a value that was left out apart
// from one sent as false or zero. The two functions at the end carry the settings between their
// request record and dvr::Settings.
struct RecordingListInput {
  std::string section = "upcoming";
  std::string cursor;
  static constexpr FieldRule api_fields[] = {{.member = "section",
                                              .in = In::Query,
                                              .one_of = "now|conflicts|upcoming|series|recorded",
                                              .doc = "The list: upcoming when left out."},
                                             {.member = "cursor",
                                              .in = In::Query,
                                              .max_length = 256,
                                              .doc = "The nextCursor of the page before."}};
};
// The empty parentheses are the list of base classes. Reflection sees just the members named in
// the last list, so a new field left out of it stays invisible to code that walks the struct.
BOOST_DESCRIBE_STRUCT(RecordingListInput, (), (section, cursor))

struct RecordingIdInput {
  std::string id;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The recording's or rule's id."}};
};
BOOST_DESCRIBE_STRUCT(RecordingIdInput, (), (id))

struct RecordingFileDeleteInput {
  std::string id;
  bool record_again = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .max_length = 64, .doc = "The recording's id."},
      {.member = "record_again",
       .in = In::Query,
       .doc = "The listing may be recorded again: false when left out."}};
};
BOOST_DESCRIBE_STRUCT(RecordingFileDeleteInput, (), (id, record_again))

struct RecordingCreateBody {
  std::string programme_id;
  std::string scope;
  // Leaving this out means new airings only, so it cannot be a plain bool: an omitted value would
  // then read as false and ask for repeats too.
  std::optional<bool> new_only;
  std::optional<bool> any_channel;
  // Zero is a choice of its own (keep all), so a missing value must stay distinct from it.
  std::optional<int64_t> keep;
  // Empty takes the padding from the settings, while 0 asks for none at all.
  std::optional<int64_t> pad_before;
  std::optional<int64_t> pad_after;
  static constexpr FieldRule api_fields[] = {
      {.member = "programme_id", .min_length = 1, .max_length = 128},
      {.member = "scope", .one_of = "once|series"},
      {.member = "new_only", .optional = true, .doc = "Series: only new airings (default)."},
      {.member = "any_channel", .optional = true},
      {.member = "keep",
       .optional = true,
       .minimum = 0,
       .maximum = 10,
       .doc = "Finished episodes kept; 0 keeps all."},
      {.member = "pad_before",
       .optional = true,
       .minimum = 0,
       .maximum = 60,
       .doc = "Minutes; the settings' when left out."},
      {.member = "pad_after", .optional = true, .minimum = 0, .maximum = 60}};
};
BOOST_DESCRIBE_STRUCT(RecordingCreateBody, (),
                      (programme_id, scope, new_only, any_channel, keep, pad_before, pad_after))

struct RecordingCreateInput {
  // The struct has no rule table because its one member is the body, whose limits stand in
  // RecordingCreateBody.
  RecordingCreateBody body;
};
BOOST_DESCRIBE_STRUCT(RecordingCreateInput, (), (body))

struct RecordingManualBody {
  std::string channel_id;
  Time start;
  Time end;
  std::string repeat;
  // Sunday is the lowest bit: Sunday 1, Monday 2, up to Saturday 64. Monday to Friday is
  // 2+4+8+16+32 = 62, and 127 is the whole week.
  std::optional<int64_t> days;
  std::string zone;
  std::string name;
  static constexpr FieldRule api_fields[] = {
      {.member = "channel_id", .min_length = 1, .max_length = 128},
      {.member = "start"},
      {.member = "end"},
      {.member = "repeat", .one_of = "once|daily|weekdays|weekly"},
      {.member = "days",
       .optional = true,
       .minimum = 0,
       .maximum = 127,
       .doc = "Weekday bits from Sunday; the days follow repeat."},
      {.member = "zone", .max_length = 128, .doc = "A time-zone name; empty is UTC."},
      {.member = "name", .min_length = 1, .max_length = 200}};
};
BOOST_DESCRIBE_STRUCT(RecordingManualBody, (), (channel_id, start, end, repeat, days, zone, name))

struct RecordingManualInput {
  RecordingManualBody body;
};
BOOST_DESCRIBE_STRUCT(RecordingManualInput, (), (body))

struct RecordingUpdateBody {
  std::optional<int64_t> pad_before;
  std::optional<int64_t> pad_after;
  std::optional<bool> prefer;
  // Read together with prefer: it names the other recording of the clash, not the one in the path.
  std::optional<std::string> over;
  static constexpr FieldRule api_fields[] = {
      {.member = "pad_before", .optional = true, .minimum = 0, .maximum = 60},
      {.member = "pad_after", .optional = true, .minimum = 0, .maximum = 60},
      {.member = "prefer", .optional = true},
      {.member = "over",
       .optional = true,
       .max_length = 128,
       .doc = "With prefer: the clashing recording that gives way."}};
};
BOOST_DESCRIBE_STRUCT(RecordingUpdateBody, (), (pad_before, pad_after, prefer, over))

struct RecordingUpdateInput {
  std::string id;
  RecordingUpdateBody body;
  // This table rules the path id alone; the limits of the body's members stand in
  // RecordingUpdateBody.
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .max_length = 64}};
};
BOOST_DESCRIBE_STRUCT(RecordingUpdateInput, (), (id, body))

struct RecordingRuleUpdateBody {
  std::optional<bool> new_only;
  std::optional<bool> any_channel;
  std::optional<int64_t> keep;
  std::optional<int64_t> pad_before;
  std::optional<int64_t> pad_after;
  // It may be left out, but the minimum length of 1 means a name that is sent cannot be empty.
  std::optional<std::string> name;
  static constexpr FieldRule api_fields[] = {
      {.member = "new_only", .optional = true},
      {.member = "any_channel", .optional = true},
      {.member = "keep", .optional = true, .minimum = 0, .maximum = 10},
      {.member = "pad_before", .optional = true, .minimum = 0, .maximum = 60},
      {.member = "pad_after", .optional = true, .minimum = 0, .maximum = 60},
      {.member = "name", .optional = true, .min_length = 1, .max_length = 200}};
};
BOOST_DESCRIBE_STRUCT(RecordingRuleUpdateBody, (),
                      (new_only, any_channel, keep, pad_before, pad_after, name))

struct RecordingRuleUpdateInput {
  std::string id;
  RecordingRuleUpdateBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path, .max_length = 64}};
};
BOOST_DESCRIBE_STRUCT(RecordingRuleUpdateInput, (), (id, body))

// The household's recording settings as the two settings routes speak them.
struct RecordingSettingsBody {
  bool enabled = false;
  std::string access;
  int64_t tv_library_id = 0;
  std::string tv_path;
  std::optional<int64_t> movie_library_id;
  std::optional<std::string> movie_path;
  std::optional<bool> movie_folder_pinned;
  // In minutes, like the pads of a single recording, and used for a recording that leaves its own
  // out. They are plain numbers because there is nothing further to fall back on.
  int64_t pad_before = 0;
  int64_t pad_after = 0;
  int64_t min_free_bytes = 0;
  // In seconds, unlike the pads; the upper limit of 600 is ten minutes.
  int64_t warning_seconds = 0;
  bool find_ads = false;
  int64_t tuners_reserved = 0;
  // Optional in the rules, so a client that saves the settings need not send it back.
  std::optional<bool> wake_supported;
  // Both movie members drop out of the written JSON when they are empty. The other two optional
  // members are not listed and do not get this treatment.
  static constexpr json::FieldOption json_options[] = {{"movie_library_id", json::kOmitEmpty},
                                                       {"movie_path", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "access", .one_of = "none|admins|everyone"},
      {.member = "movie_library_id", .optional = true},
      {.member = "movie_path", .optional = true},
      {.member = "movie_folder_pinned",
       .optional = true,
       .doc = "The films folder stays as saved. Off, the folder of a household's one Movies "
              "library, which films take unasked, follows that library and is unset once a "
              "second is added."},
      {.member = "pad_before", .minimum = 0, .maximum = 60},
      {.member = "pad_after", .minimum = 0, .maximum = 60},
      {.member = "min_free_bytes", .minimum = 0},
      {.member = "warning_seconds", .minimum = 0, .maximum = 600},
      {.member = "tuners_reserved", .minimum = 0, .maximum = 16},
      {.member = "wake_supported", .optional = true, .doc = "Always false here."}};
};
BOOST_DESCRIBE_STRUCT(RecordingSettingsBody, (),
                      (enabled, access, tv_library_id, tv_path, movie_library_id, movie_path,
                       movie_folder_pinned, pad_before, pad_after, min_free_bytes, warning_seconds,
                       find_ads, tuners_reserved, wake_supported))

struct RecordingSettingsInput {
  RecordingSettingsBody body;
};
BOOST_DESCRIBE_STRUCT(RecordingSettingsInput, (), (body))

RecordingSettingsBody settings_body(const dvr::Settings& s);
// The way back from settings_body. A setting added to the record has to be carried by both
// functions, or it is lost on a read or on a save.
dvr::Settings settings_of(const RecordingSettingsBody& b);

}  // namespace vc::api
