// Ask the library: a question read by a model into a library filter, the
// filter run over what the person may see, the filter said back as chips
// with offers to widen it when nothing fits, and a plain title search
// when the question gives no filter. The model never sees a title; every
// value of its answer is checked against the library's own lists.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/gateway.h"
#include "aiviewing/ask_view.h"
#include "aiviewing/readiness.h"
#include "aiviewing/records.h"
#include "base/log.h"
#include "integrations/request_states.h"

namespace vc::sorting {
class Articles;
}
namespace vc::integrations {
class RequestDesk;
}
namespace vc::tmdb {
class Client;
}

namespace vc::aiviewing {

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
  std::vector<integrations::Requestable> requestable;
  std::optional<ai::Failure> failure;
  static constexpr json::FieldOption json_options[] = {{"filter", json::kOmitEmpty},
                                                       {"failure", json::kOmitEmpty}};
};
BOOST_DESCRIBE_STRUCT(AskAnswer, (),
                      (question, outcome, filter, parts, items, total, widen, requestable, failure))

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

struct AskSources {
  AskReads queries;
  catalogue::CatalogueSnapshots* snapshots = nullptr;  // absent: cards read per library
  const sorting::Articles* articles = nullptr;
  // Titles the library lacks are looked up for request through these, for
  // the person as the requests know them; with integrations::Off, without
  // TMDB or without a person nobody is offered one.
  integrations::RequestDesk& requests;
  const tmdb::Client* tmdb = nullptr;
  std::optional<integrations::Person> person;
  const log::Logger* log = nullptr;  // absent: look-up failures go unlogged
};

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

// Why a client's filter is refused: it names a genre, rating or person
// the library lacks (the error's message says which).
struct FilterRefused final : ErrorDetail {};

// A client's filter into the one run. A genre or person the library lacks
// (a person by their ID, or by name when the ID is 0) is missing, as when
// the question named it, so a rerun keeps saying so; a content rating the
// library lacks, or an unknown person without a name, is refused
// (FilterRefused).
Result<ReadForm> check_filter(const Context& ctx, const db::QueryCore& q, const AskView& view,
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

// How many titles an answer lists when the asker gives no limit.
inline constexpr int64_t kAskLimit = 60;

// A question as a person asked it: a limit below 1 is kAskLimit.
struct AskQuestion {
  std::string question;
  std::string language;
  int64_t limit = 0;
};

// The question asked of the model on the person's key, its form read
// against the view and run over it; a call that fails or a form that does
// not read is the outcome unclear with the failure and the plain title
// matches. An AI error that leaves the feature unusable for the person is
// the error, as the gateway gave it.
Result<AskAnswer> ask_library(const Context& ctx, const AskSources& s, ai::Gateway& gateway,
                              const ai::Person& who, const catalogue::Viewing& viewing,
                              const AskQuestion& q, Time now);
// A client's filter run over the person's view, without a model.
Result<AskAnswer> filter_library(const Context& ctx, const AskSources& s,
                                 const catalogue::Viewing& viewing, std::string_view question,
                                 const AskFilter& filter, int64_t limit, Time now);

}  // namespace vc::aiviewing
