// Ask the library: a question read by a model into a library filter, the
// filter run over what the person may see, the filter said back as chips
// with offers to widen it when nothing fits, and a plain title search
// when the question gives no filter. The model never sees a title; every
// value of its answer is checked against the library's own lists.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame/ai_outcome.h"
#include "api/frame/collection_records.h"
#include "api/frame/schema.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/browse_cards.h"
#include "catalogue/card_columns.h"
#include "catalogue/viewing.h"
#include "db/library_queries.h"
#include "db/statements.h"

namespace vc::db {
class BrowseQueries;
class CastQueries;
class ContinueWatchingQueries;
class PosterQueries;
class QueryCore;
class RequestQueries;
class SearchQueries;
class WatchlistQueries;
class WatchStateQueries;
}  // namespace vc::db
namespace vc::sorting {
class Articles;
}
namespace vc::catalogue {
class CatalogueSnapshots;
struct LibraryCards;
}  // namespace vc::catalogue

namespace vc::integrations {
class RequestDesk;
}
namespace vc::tmdb {
class Client;
}

namespace vc::api {

struct AskPerson {
  int64_t person_id = 0;
  std::string name;
  friend bool operator==(const AskPerson&, const AskPerson&) = default;
};
BOOST_DESCRIBE_STRUCT(AskPerson, (), (person_id, name))

// What a question was read as; every member left out when empty.
struct AskFilter {
  std::string kind;
  std::vector<std::string> genres;
  int64_t year_from = 0;
  int64_t year_to = 0;
  int64_t runtime_min = 0;
  int64_t runtime_max = 0;
  std::vector<std::string> content_ratings;
  std::vector<AskPerson> people;
  std::string watched;
  std::string sort;
  std::string order;
  std::vector<std::string> titles;
  friend bool operator==(const AskFilter&, const AskFilter&) = default;
  static constexpr json::FieldOption json_options[] = {{"kind", json::kOmitEmpty},
                                                       {"genres", json::kOmitEmpty},
                                                       {"year_from", json::kOmitEmpty},
                                                       {"year_to", json::kOmitEmpty},
                                                       {"runtime_min", json::kOmitEmpty},
                                                       {"runtime_max", json::kOmitEmpty},
                                                       {"content_ratings", json::kOmitEmpty},
                                                       {"people", json::kOmitEmpty},
                                                       {"watched", json::kOmitEmpty},
                                                       {"sort", json::kOmitEmpty},
                                                       {"order", json::kOmitEmpty},
                                                       {"titles", json::kOmitEmpty}};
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
BOOST_DESCRIBE_STRUCT(AskFilter, (),
                      (kind, genres, year_from, year_to, runtime_min, runtime_max, content_ratings,
                       people, watched, sort, order, titles))

struct AskPart {
  std::string part;
  std::string label;
  std::string value;
  friend bool operator==(const AskPart&, const AskPart&) = default;
};
BOOST_DESCRIBE_STRUCT(AskPart, (), (part, label, value))

struct AskWiden {
  std::string part;
  std::string label;
  int64_t total = 0;
  friend bool operator==(const AskWiden&, const AskWiden&) = default;
};
BOOST_DESCRIBE_STRUCT(AskWiden, (), (part, label, total))

struct AskAnswer {
  std::string question;
  std::string outcome;  // results, none or unclear
  std::optional<AskFilter> filter;
  std::vector<AskPart> parts;
  std::vector<catalogue::BrowseItem> items;
  int64_t total = 0;
  std::vector<AskWiden> widen;
  std::vector<Requestable> requestable;
  std::optional<AiFailure> failure;
  static constexpr json::FieldOption json_options[] = {{"filter", json::kOmitEmpty},
                                                       {"failure", json::kOmitEmpty}};
  static constexpr FieldRule api_fields[] = {
      {.member = "outcome", .one_of = "results|none|unclear"},
      {.member = "widen", .doc = "With outcome none: what taking one part off would find."},
      {.member = "requestable", .doc = "Titles the library lacks that the person may request."}};
};
BOOST_DESCRIBE_STRUCT(AskAnswer, (),
                      (question, outcome, filter, parts, items, total, widen, requestable, failure))

struct AskBody {
  std::string question;
  std::string language;
  int64_t limit = 0;
  static constexpr FieldRule api_fields[] = {
      {.member = "question", .min_length = 3, .max_length = 300},
      {.member = "language", .optional = true, .max_length = 35},
      {.member = "limit", .optional = true, .minimum = 1, .maximum = 200}};
};
BOOST_DESCRIBE_STRUCT(AskBody, (), (question, language, limit))

struct AskInput {
  AskBody body;
};
BOOST_DESCRIBE_STRUCT(AskInput, (), (body))

struct AskFilterBody {
  std::string question;
  AskFilter filter;
  std::string language;
  int64_t limit = 0;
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

// A title a question means: its year 0 and its kind empty when not given.
struct AskTitle {
  std::string title;
  int64_t year = 0;
  std::string kind;
  friend bool operator==(const AskTitle&, const AskTitle&) = default;
};

// The filter as run: the record and the titles behind its text.
struct AskQuery {
  AskFilter filter;
  std::vector<AskTitle> titles;
};

// The model's answer form, as read from its JSON.
struct AskForm {
  std::string kind;
  std::vector<std::string> genres;
  int64_t year_from = 0, year_to = 0, runtime_min = 0, runtime_max = 0;
  std::vector<std::string> content_ratings;
  std::vector<std::string> people;
  std::string watched, sort, order;
  std::vector<AskTitle> titles, suggest;
  bool understood = false;
};
// The form of a reply; an error when it is no JSON object.
Result<AskForm> parse_ask_form(std::string_view json_text);
// The JSON Schema of the form sent with every question.
const std::string& ask_form_schema();
// The model's instructions.
const std::string& ask_instructions();

// One card of a person's view: where the shared card is, what the filter
// reads of it, and the person's marks, so only the cards an answer sends
// are made whole.
struct AskCard {
  const catalogue::CardColumns* columns = nullptr;
  size_t at = 0;
  bool show = false;
  int64_t id = 0;
  int64_t tmdb_id = 0;
  int64_t year = 0;
  int64_t runtime_min = 0;
  int64_t episode_count = 0;
  std::string_view content_rating;  // in the columns' texts
  bool is_new = false;
  bool watchlisted = false;
  bool watched = false;
  double progress = 0;
  std::optional<int64_t> unwatched_count;
  int64_t new_episode_count = 0;
  std::string_view kind() const { return show ? "show" : "movie"; }
};

// One person's view of the library for one request.
struct AskView {
  std::vector<AskCard> cards;
  std::vector<db::Library> libraries;  // the movie and TV libraries
  std::vector<std::string> genres;
  std::vector<std::string> ratings;  // "unrated" for cards without one
  // The shared cards the view points into.
  std::vector<std::shared_ptr<const catalogue::LibraryCards>> held;
  // The whole card at a position, with the person's marks.
  catalogue::BrowseItem card(size_t at) const;
};

// What the view and the answers read: the libraries and their cards, the
// person's marks and watchlists, the cast and the title order of a filter,
// the plain title search, and the library's copies of a title looked up
// for request.
using AskReads =
    db::Statements<db::LibraryQueries, db::BrowseQueries, db::CastQueries, db::PosterQueries,
                   db::SearchQueries, db::WatchStateQueries, db::ContinueWatchingQueries,
                   db::WatchlistQueries, db::RequestQueries>;

struct AskSources {
  AskReads queries;
  catalogue::CatalogueSnapshots* snapshots = nullptr;  // absent: cards read per library
  const sorting::Articles* articles = nullptr;
  // Titles the library lacks are looked up for request through these;
  // with integrations::Off or without TMDB nobody is offered one.
  integrations::RequestDesk& requests;
  const tmdb::Client* tmdb = nullptr;
  const log::Logger* log = nullptr;  // absent: look-up failures go unlogged
};

Result<AskView> ask_view_of(const Context& ctx, const AskSources& s,
                            const catalogue::Viewing& viewing, Time now);

// The four lines the model gets: today's date in the server's zone, the
// genres, the content ratings and the question.
std::string ask_input(std::string_view question, Time now, const AskView& view);

// The library's names the names mean, as the library writes them: each at
// most once, in the order asked, ignoring letter case.
std::vector<std::string> match_names(const std::vector<std::string>& names,
                                     const std::vector<std::string>& library);

// Positions of the view's cards that are the title.
std::vector<size_t> titled(const AskTitle& title, const AskView& view);

// What a question asked for that the library lacks: people its cast lacks
// and genres none of its titles has. Either leaves nothing to show, and
// says so in its chip.
struct AskMissing {
  std::vector<std::string> people;
  std::vector<std::string> genres;
  bool empty() const { return people.empty() && genres.empty(); }
};

struct ReadForm {
  AskQuery query;
  AskMissing missing;
};
// The form into a filter, every value checked against the library;
// this_year bounds the years.
Result<ReadForm> read_form(const Context& ctx, const db::QueryCore& q, const AskView& view,
                           const AskForm& form, int64_t this_year);

// A client's filter into the one run: 422 for a genre, rating or person
// the library lacks.
Result<AskQuery> check_filter(const Context& ctx, const db::QueryCore& q, const AskView& view,
                              const AskFilter& filter);

// Whether the query holds a part besides a sort and order.
bool has_filter_part(const AskQuery& query, const AskMissing& missing);

std::vector<AskPart> ask_parts(const AskMissing& missing, const AskFilter& f);
std::string and_list(const std::vector<std::string>& items);
std::string minutes_words(int64_t minutes);

// The titles of the view that fit, said in words, with what would widen
// it when nothing fits.
Result<AskAnswer> answer(const Context& ctx, const AskSources& s, const AskView& view,
                         const AskQuery& query, const AskMissing& missing, int64_t limit);
// The plain title matches of a question that gives no filter.
Result<AskAnswer> unclear(const Context& ctx, const AskSources& s, const AskView& view,
                          std::string_view question, int64_t limit);

// The failure of a reply without a readable form.
AiFailure unreadable_form(const ai::Key* key);

}  // namespace vc::api
