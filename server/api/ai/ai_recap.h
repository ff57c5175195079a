// The recap routes' records: what they read from a request, and the
// schema rules of the answer, which the recap service makes
// (aiviewing/recap/recap.h).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "aiviewing/recap/recap.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/schema.h"

namespace vc::api {

// Attaches the API rules from outside, so the recap service's own struct can be the answer without
// knowing the frame. The four states are one string split at the bars.
template <>
struct ApiFieldsOf<aiviewing::ShowRecap> {
  static constexpr FieldRule api_fields[] = {
      {.member = "state", .one_of = "none|making|ready|failed"},
      {.member = "up_to",
       .doc = "The last episode the person finished; the recap goes no further."},
      {.member = "summaries", .doc = "Episode summaries up to the place, counted now."}};
};

// Shared by the read and the make route. Language is a query value in both, so the POST takes no
// body.
struct ShowRecapInput {
  int64_t id = 0;
  std::string language;
  static constexpr FieldRule api_fields[] = {
      {.member = "id", .in = In::Path},
      {.member = "language", .in = In::Query, .max_length = 35, .doc = "A BCP 47 tag."}};
};
// Boost.Describe sees only the members named here, so a new field must be added to this list too.
BOOST_DESCRIBE_STRUCT(ShowRecapInput, (), (id, language))

struct ReportRecapBody {
  std::string kind;
  std::string note;
  std::string language;
  // Kind has no optional mark, unlike note and language, and takes one of two words.
  static constexpr FieldRule api_fields[] = {
      {.member = "kind", .one_of = "spoiler|mistake"},
      {.member = "note", .optional = true, .max_length = 500},
      {.member = "language", .optional = true, .max_length = 35}};
};
BOOST_DESCRIBE_STRUCT(ReportRecapBody, (), (kind, note, language))

struct ReportRecapInput {
  // Only the id comes from the path; the body's fields carry their own rules.
  int64_t id = 0;
  ReportRecapBody body;
  static constexpr FieldRule api_fields[] = {{.member = "id", .in = In::Path}};
};
BOOST_DESCRIBE_STRUCT(ReportRecapInput, (), (id, body))

}  // namespace vc::api
