// One listing as the live TV API shows it, with the household's recording
// state of it. The guide fills these from its stored programmes; the
// channel list, the guide window and the search carry them.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "livetv/json_keys.h"

namespace vc::livetv {

// What the recorder holds for a programme.
struct RecordingMark {
  std::string id;
  std::string state;
  bool series = false;
  bool can_cancel = false;
  std::string reason;
  std::string rule_id;  // the rule that made it, while that rule lasts
  // The fields not listed here, among them series and can_cancel, are written even when false, so
  // a client can rely on finding them.
  static constexpr json::FieldOption json_options[] = {{"reason", json::kOmitEmpty},
                                                       {"rule_id", json::kOmitEmpty}};
};
// Reflection sees only the members named in this list. A new field must be added here too, or code
// that works from the description will pass it over.
BOOST_DESCRIBE_STRUCT(RecordingMark, (), (id, state, series, can_cancel, reason, rule_id))

struct Programme {
  std::string series_key;
  std::string id;
  Time start;
  Time end;
  std::string title;
  std::string episode_title;
  // Optional, so that an unknown number differs from zero: a season 0 can be held without being
  // taken for a missing one.
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
  std::string episode_label;
  std::string air_date;
  std::string kind;
  // new is a C++ keyword and cannot name a member, so the options below give this field its JSON
  // name, "new".
  bool is_new = false;
  // This flag and its neighbours are marked to be left out when empty, so a client should read a
  // missing flag as false.
  bool live = false;
  bool repeat = false;
  bool hd = false;
  std::string rating;
  std::vector<std::string> categories;
  std::string description;
  std::string description_source;
  std::string picture_url;
  std::string picture_source;
  std::string poster_url;
  std::string still_url;
  bool reminder = false;
  // Unset when the recorder holds nothing for the programme; the key is then left out of the JSON.
  std::optional<RecordingMark> recording;
  // id, start, end and title have no entry, so they appear in each listing, even with an empty
  // title. An optional new field needs its entry here as well as its place in the description
  // below.
  static constexpr json::FieldOption json_options[] = {{"series_key", json::kOmitEmpty},
                                                       {"episode_title", json::kOmitEmpty},
                                                       {"season", json::kOmitEmpty},
                                                       {"episode", json::kOmitEmpty},
                                                       {"episode_label", json::kOmitEmpty},
                                                       {"air_date", json::kOmitEmpty},
                                                       {"kind", json::kOmitEmpty},
                                                       {"is_new", json::kOmitEmpty, "new"},
                                                       {"live", json::kOmitEmpty},
                                                       {"repeat", json::kOmitEmpty},
                                                       {"hd", json::kOmitEmpty},
                                                       {"rating", json::kOmitEmpty},
                                                       {"categories", json::kOmitEmpty},
                                                       {"description", json::kOmitEmpty},
                                                       {"description_source", json::kOmitEmpty},
                                                       {"picture_url", json::kOmitEmpty},
                                                       {"picture_source", json::kOmitEmpty},
                                                       {"poster_url", json::kOmitEmpty},
                                                       {"still_url", json::kOmitEmpty},
                                                       {"reminder", json::kOmitEmpty},
                                                       {"recording", json::kOmitEmpty}};
};
// The names must match the members exactly, or the build fails. A member left out still compiles
// but is missing from the described fields.
BOOST_DESCRIBE_STRUCT(Programme, (),
                      (series_key, id, start, end, title, episode_title, season, episode,
                       episode_label, air_date, kind, is_new, live, repeat, hd, rating, categories,
                       description, description_source, picture_url, picture_source, poster_url,
                       still_url, reminder, recording))

}  // namespace vc::livetv
