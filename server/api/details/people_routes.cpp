// A cast member's page: every movie and show of the library with that TMDB
// person in the billed cast, one card per title, newest first, with the
// parts the person plays.
#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "api/details/related_routes.h"
#include "api/frame/limits_checks.h"
#include "api/frame/problem.h"
#include "api/frame/registrars.h"
#include "api/frame/related_records.h"
#include "api/frame/viewer_link.h"
#include "base/text.h"
#include "catalogue/browse_cards.h"
#include "catalogue/title_order.h"
#include "db/queries.h"
#include "parser/unicode.h"

namespace vc::api {
namespace {

// The parts of each title in the order its ids were met.
struct Parts {
  std::vector<int64_t> ids;
  std::unordered_map<int64_t, std::vector<std::string>> of;
};

// The card's date for the newest-first order: the release date, else the
// last air date, else the year, else nothing.
std::string newest(const catalogue::BrowseItem& c) {
  if (!c.release_date.empty()) return c.release_date;
  if (!c.last_air_date.empty()) return c.last_air_date;
  if (c.year > 0) return fmt::format("{:04}", c.year);
  return {};
}

// One card per TMDB id (the copy in the library with the lowest id), then
// newest first, equal dates by sort title. The orders move places, not
// cards: a card is many strings.
void one_per_title(std::vector<catalogue::BrowseItem>& cards, const catalogue::TitleOrder& order) {
  std::vector<size_t> at(cards.size());
  for (size_t i = 0; i < at.size(); ++i) at[i] = i;
  std::stable_sort(at.begin(), at.end(), [&](size_t a, size_t b) {
    if (cards[a].tmdb_id != cards[b].tmdb_id) return cards[a].tmdb_id < cards[b].tmdb_id;
    return cards[a].library_id < cards[b].library_id;
  });
  at.erase(std::unique(at.begin(), at.end(),
                       [&](size_t a, size_t b) { return cards[a].tmdb_id == cards[b].tmdb_id; }),
           at.end());
  struct Keyed {
    size_t at;
    std::string date;
    std::string sort;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(at.size());
  for (size_t i : at) {
    const auto& c = cards[i];
    keyed.push_back({i, newest(c), parser::unicode::lower(order.of(c.kind, c.id, c.title))});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.sort < b.sort;
  });
  std::vector<catalogue::BrowseItem> out;
  out.reserve(keyed.size());
  for (const auto& k : keyed) out.push_back(std::move(cards[k.at]));
  cards = std::move(out);
}

std::vector<PersonTitle> person_titles(std::vector<catalogue::BrowseItem> cards,
                                       const Parts& parts) {
  std::vector<PersonTitle> out;
  out.reserve(cards.size());
  for (auto& c : cards) {
    PersonTitle t;
    static_cast<catalogue::BrowseItem&>(t) = std::move(c);
    if (auto it = parts.of.find(t.id); it != parts.of.end()) {
      for (const auto& p : it->second) t.character += (t.character.empty() ? "" : " / ") + p;
    }
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<PersonDetail> person_detail(const Context& ctx, const RelatedDeps& d, int64_t person_id) {
  const auto& q = d.queries;
  const db::CastQueries& cast = q;
  const db::BrowseQueries& cards = q;
  const auto movie_rows = TRY(cast.list_person_movie_cast(ctx, person_id));
  const auto show_rows = TRY(cast.list_person_show_cast(ctx, person_id));

  // The person's card: the first row, replaced by a later one that has a
  // picture where the kept one has none, or, alike in that, was checked later.
  struct Chosen {
    std::string name;
    std::string profile;
    std::string checked_at;
  };
  std::optional<Chosen> chosen;
  auto gather = [&](Parts& parts, int64_t id, const std::string& name, const std::string& character,
                    const std::optional<std::string>& profile, const std::string& checked_at) {
    auto [it, added] = parts.of.try_emplace(id);
    if (added) parts.ids.push_back(id);
    const std::string part(trim(character));
    if (!part.empty() && std::none_of(it->second.begin(), it->second.end(), [&](const auto& p) {
          return parser::unicode::lower(p) == parser::unicode::lower(part);
        }))
      it->second.push_back(part);
    const std::string pic = profile.value_or("");
    if (!chosen) {
      chosen = Chosen{name, pic, checked_at};
      return;
    }
    const bool has = !pic.empty(), kept_has = !chosen->profile.empty();
    if ((has && !kept_has) || (has == kept_has && checked_at > chosen->checked_at))
      chosen = Chosen{name, pic, checked_at};
  };
  Parts movies, shows;
  for (const auto& r : movie_rows)
    gather(movies, r.movie_id, r.name, r.character, r.profile_path, r.checked_at);
  for (const auto& r : show_rows)
    gather(shows, r.show_id, r.name, r.character, r.profile_path, r.checked_at);

  const Time now = d.clock.now();
  const auto marks = TRY(catalogue::load_watch_marks(ctx, q, viewing(ctx), now,
                                                     catalogue::MarkedKinds::All, d.snapshots));
  std::vector<catalogue::BrowseItem> movie_cards, show_cards;
  TRY(in_chunks(movies.ids, [&](std::span<const int64_t> slice) -> Status {
    for (const auto& row : TRY(cards.list_movie_cards_by_ids(ctx, slice)))
      movie_cards.push_back(catalogue::movie_item(row, now));
    return ok();
  }));
  TRY(in_chunks(shows.ids, [&](std::span<const int64_t> slice) -> Status {
    for (const auto& row : TRY(cards.list_show_cards_by_ids(ctx, slice)))
      show_cards.push_back(catalogue::show_item(row, now));
    return ok();
  }));
  movie_cards = browse_items_in_limits(ctx, std::move(movie_cards));
  show_cards = browse_items_in_limits(ctx, std::move(show_cards));
  const auto order = TRY(catalogue::load_title_order(ctx, q, d.articles));
  one_per_title(movie_cards, order);
  one_per_title(show_cards, order);
  catalogue::apply_marks(marks, movie_cards);
  catalogue::apply_marks(marks, show_cards);
  if (movie_cards.empty() && show_cards.empty())
    return fail(problem(404, "no title in the library has this person"));

  PersonDetail out;
  out.person_id = person_id;
  out.name = chosen->name;
  out.profile_path = chosen->profile;
  out.movies = person_titles(std::move(movie_cards), movies);
  out.shows = person_titles(std::move(show_cards), shows);
  return out;
}

void register_people(Api& api, const RelatedDeps& d) {
  api.op<PersonInput, PersonDetail>(
      {.method = "GET",
       .path = "/api/people/{personId}",
       .id = "getPerson",
       .summary = "A cast member's movies and shows in the library",
       .description = "One card per title, newest first, each naming the parts the person "
                      "plays. 404 when no title the viewer may see has the person. From API "
                      "level 34.",
       .tags = {"browse"},
       .errors = {404, 422}},
      [d](Call& call, const PersonInput& in) {
        return person_detail(call.ctx(), d, in.person_id);
      });
}

}  // namespace vc::api
