// A play's own log on its page in Activity (admins): the kept lines and
// the model's explanation of them.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/gateway.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/always.h"
#include "api/frame/schema.h"
#include "base/time.h"

namespace vc::playlog {
// Only named here, so code that includes this header does not pull in the keeper; the .cpp that
// calls through it includes playlog/keeper.h.
class Logs;
}

namespace vc::api {

// What both routes work with, copied into each handler. The const is not a promise of reading
// only: explain is called through it and still keeps its answer with the play.
struct PlayLogDeps {
  // The running keeper, or LogsOff on a server that keeps no play logs: a
  // play's log is empty and explaining it answers 409.
  Always<const playlog::Logs> keeper;
};

struct PlayLogInput {
  int64_t id = 0;
  // Off by default, which gives the short view. A play with two kept lines can answer with one
  // line and a total of 2; all=true then gives both.
  bool all = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The play, as HistoryRow.id."},
      {.member = "all",
       .in = In::Query,
       .doc = "Every line kept, for Show all and for saving them as a file."}};
};
// Boost.Describe sees only the members listed here, so a new member has to be added to this list
// as well as to the struct. The same goes for the records below.
BOOST_DESCRIBE_STRUCT(PlayLogInput, (), (id, all))

struct ExplainPlayInput {
  // The path's {id} is the whole input: the request has no body, and who is asking comes from the
  // call's context.
  int64_t id = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path, .doc = "The play, as HistoryRow.id."}};
};
BOOST_DESCRIBE_STRUCT(ExplainPlayInput, (), (id))

struct PlayLogLine {
  // Explanations refer to this number and not to a place in the returned array, which may leave
  // lines out.
  int64_t n = 0;
  Time at;
  std::string area;
  std::string text;
  // Worked out against the kept explanation: when its lines are [2], the line with n = 2 comes
  // back marked.
  bool marked = false;
  static constexpr FieldRule api_fields[] = {
      {.member = "n",
       .doc = "The line's number in the play's log, from 1; an explanation points at lines by "
              "it."},
      {.member = "area",
       .doc = "What wrote it: play, decide, convert, seek, serve, quality or ffmpeg (the end of "
              "the converter's own output). A plain string."},
      {.member = "text",
       .doc = "The line, with addresses as at home or away and paths cut to file names."},
      {.member = "marked", .doc = "The explanation points at this line."}};
};
BOOST_DESCRIBE_STRUCT(PlayLogLine, (), (n, at, area, text, marked))

struct PlayWait {
  int64_t position_ms = 0;
  int64_t waited_ms = 0;
  // Unset means no jump came before the wait. A plain 0 could not say that, as 0 is also the
  // position of a jump to the start.
  std::optional<int64_t> after_seek_ms;
  static constexpr json::FieldOption json_options[] = {{"after_seek_ms", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "position_ms", .doc = "Where in the title it waited."},
      {.member = "after_seek_ms",
       .doc = "The position jumped to just before, when the wait followed a jump."}};
};
BOOST_DESCRIBE_STRUCT(PlayWait, (), (position_ms, waited_ms, after_seek_ms))

struct PlayExplanation {
  // The same record is used in both replies: inside PlayLog when the log is read, and inside
  // PlayExplained when the explanation is asked for.
  std::string summary;
  std::string cause;
  std::string to_try;
  std::string not_cause;
  // Values of PlayLogLine::n, counted from 1, so they must not be used as array indexes.
  std::vector<int64_t> lines;
  // Counts the lines the model was given, while lines holds just the ones it pointed at.
  int64_t lines_in = 0;
  Time made_at;
  std::optional<ai::StatusKey> key;
  // "try" is a keyword, so the member has a name of its own.
  static constexpr json::FieldOption json_options[] = {
      {"to_try", 0, "try"}, {"not_cause", json::kOmitEmpty}, {"key", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "summary", .doc = "What happened, a few sentences, as plain text. Made by AI."},
      {.member = "cause", .doc = "The likely cause."},
      {.member = "to_try", .doc = "What to try."},
      {.member = "not_cause", .doc = "What it was not, when the lines rule something out."},
      {.member = "lines", .doc = "The numbers of the log lines that show it."},
      {.member = "lines_in", .doc = "How many log lines it was made from."},
      {.member = "key", .doc = "The key and model that made it."}};
};
BOOST_DESCRIBE_STRUCT(PlayExplanation, (),
                      (summary, cause, to_try, not_cause, lines, lines_in, made_at, key))

struct PlayLog {
  int64_t play_id = 0;
  std::vector<PlayLogLine> lines;
  // Counts what is kept and not what is returned, so a total above the size of lines means that
  // all=true has more to show.
  int64_t total = 0;
  std::vector<PlayWait> waits;
  std::optional<PlayExplanation> explanation;
  std::string sends;
  std::string not_sent;
  // Only these two keys are dropped when empty. Empty lines and waits are still written as arrays,
  // so a client can read them without checking that they are there.
  static constexpr json::FieldOption json_options[] = {{"explanation", json::kOmitEmpty},
                                                       {"not_sent", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "lines",
       .doc = "In time order. Without all: the lines worth reading first, the marked ones among "
              "them."},
      {.member = "total", .doc = "Lines kept for the play; at most a few hundred are kept."},
      {.member = "waits",
       .doc = "Each time the player waited for the server, read from the lines."},
      {.member = "explanation",
       .doc = "The explanation kept with the play. Absent until explainPlay makes one."},
      {.member = "sends",
       .doc = "What Explain this play would send, in English, to follow \"It sends\": a phrase, "
              "with no full stop."},
      {.member = "not_sent",
       .doc = "What it never sends, in English, to follow \"It never sends\": a phrase, with no "
              "full stop. An address goes as at home or away, and a folder path as the file's "
              "name."}};
};
BOOST_DESCRIBE_STRUCT(PlayLog, (), (play_id, lines, total, waits, explanation, sends, not_sent))

struct PlayExplained {
  // The explain handler sets one of the two members and leaves the other out of the JSON. Both
  // cases are a 200, so a client tells them apart by which key is present.
  std::optional<PlayExplanation> explanation;
  std::optional<AiFailure> failure;
  static constexpr json::FieldOption json_options[] = {{"explanation", json::kOmitEmpty},
                                                       {"failure", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "explanation", .doc = "The explanation, now kept with the play."},
      {.member = "failure",
       .doc = "Why none could be made. The log lines are unchanged, and nothing was kept."}};
};
BOOST_DESCRIBE_STRUCT(PlayExplained, (), (explanation, failure))

}  // namespace vc::api
