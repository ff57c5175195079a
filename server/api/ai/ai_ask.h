// The records of Ask the library's routes: the bodies a person sends and
// the API's rules of the answer, whose records and logic are the AI
// viewing package's (aiviewing/ask/ask.h).
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>

#include "aiviewing/ask/ask.h"
#include "api/frame/ai_outcome.h"
#include "api/frame/collection_records.h"
#include "api/frame/schema.h"

namespace vc::api {

// AskFilter belongs to the aiviewing package, so its rules hang on this specialisation instead of
// on an api_fields inside the struct, as the bodies below have it. Every member is optional, so a
// filter may name any mix of parts.
template <>
struct ApiFieldsOf<aiviewing::AskFilter> {
  static constexpr FieldRule api_fields[] = {
      {.member = "kind", .optional = true, .one_of = "movie|show"},
      {.member = "genres", .optional = true, .doc = "Genres a title must all have."},
      {.member = "year_from", .optional = true},
      {.member = "year_to", .optional = true},
      {.member = "runtime_min", .optional = true, .doc = "Minutes; for a show, an episode's."},
      {.member = "runtime_max", .optional = true},
      {.member = "content_ratings", .optional = true},
      {.member = "people", .optional = true, .doc = "People who must all be in the cast."},
      {.member = "watched", .optional = true, .one_of = "unwatched|watched|inProgress"},
      {.member = "sort", .optional = true, .one_of = "rating|year|added|runtime|title"},
      {.member = "order", .optional = true, .one_of = "asc|desc"},
      {.member = "titles", .optional = true, .max_items = 10}};
};

template <>
struct ApiFieldsOf<aiviewing::AskAnswer> {
  static constexpr FieldRule api_fields[] = {
      {.member = "outcome", .one_of = "results|none|unclear"},
      {.member = "widen", .doc = "With outcome none: what taking one part off would find."},
      {.member = "requestable", .doc = "Titles the library lacks that the person may request."}};
};

// What a person sends to ask in words; the question is the one member they must send.
struct AskBody {
  std::string question;
  std::string language;
  // 0 lies below the minimum of 1, so in the handler it stands for a limit that wasn't sent.
  int64_t limit = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "question", .min_length = 3, .max_length = 300},
      {.member = "language", .optional = true, .max_length = 35},
      {.member = "limit", .optional = true, .minimum = 1, .maximum = 200}};
};
// Boost.Describe reports just the members listed here, so one added to the struct has to be added
// to this list as well.
BOOST_DESCRIBE_STRUCT(AskBody, (), (question, language, limit))

struct AskInput {
  AskBody body;
};
BOOST_DESCRIBE_STRUCT(AskInput, (), (body))

struct AskFilterBody {
  // Optional here, unlike in AskBody, because the filter already says what to look for.
  std::string question;
  aiviewing::AskFilter filter;
  std::string language;
  int64_t limit = 0;
  // filter has no entry in this list; the rules for its members are those of
  // ApiFieldsOf<aiviewing::AskFilter> above.
  static constexpr FieldRule api_fields[] = {
      {.member = "question", .optional = true, .max_length = 300},
      {.member = "language", .optional = true, .max_length = 35},
      {.member = "limit", .optional = true, .minimum = 1, .maximum = 200}};
};
BOOST_DESCRIBE_STRUCT(AskFilterBody, (), (question, filter, language, limit))

struct AskFilterInput {
  AskFilterBody body;
};
BOOST_DESCRIBE_STRUCT(AskFilterInput, (), (body))

}  // namespace vc::api
