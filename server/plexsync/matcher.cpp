/*
 * Decides which local movie or episode a Plex item stands for, and turns lists of items into index
 * rows. Episodes go one way and every other type is handled as a movie. An episode first needs its
 * show, whose ids and ordering are read from Plex and kept in the matcher's two caches, so later
 * episodes of that show need no further request. Indexing tries the strict verdict first, then the
 * same item without its edition, then a plain lookup of candidates, so a doubtful match is still
 * recorded. The fingerprints let a caller notice that an item, or the show data behind its
 * verdict, has changed.
 */
#include "plexsync/matcher.h"

#include <fmt/format.h>

#include <set>

#include "base/json.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "db/queries.h"
#include "plexsync/errors.h"

namespace vc::plexsync {
namespace {

// Accepts digits only, so "348" passes while "", "-5" and "34a" give nothing.
std::optional<int64_t> decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return parse_int(text);
}

// Sets only the category and the reason: the title, show and numbers filled in earlier stay in the
// example, and the target stays at its default.
Found verdict(Found f, std::string category, std::string reason) {
  f.category = std::move(category);
  f.example.reason = std::move(reason);
  return f;
}

// Absent becomes null and not 0, because season 0 is a real value, the specials.
json::value optional_number(const std::optional<int64_t>& n) {
  return n ? json::value(*n) : json::value(nullptr);
}

}  // namespace

Result<Found> Matcher::match(const Context& ctx, int64_t library_id, const plex::Item& item) {
  if (item.type == "episode") return episode(ctx, library_id, item);
  return movie(ctx, library_id, item);
}

// Looks the movie up by TMDB id and by IMDb id and matches only if both together leave one local
// movie. Conflicting ids and editions are turned away before the database is asked.
Result<Found> Matcher::movie(const Context& ctx, int64_t library_id, const plex::Item& item) {
  Found f;
  f.example.item_type = "movie";
  f.example.title = item.title;
  const auto& ids = item.external_ids;
  if (ids.conflict) return verdict(std::move(f), "ambiguous", "conflicting_ids");
  if (!item.edition_title.empty()) return verdict(std::move(f), "ambiguous", "edition");
  // Keyed by local id, so a movie found by both ids counts once.
  std::map<int64_t, int64_t> found;  // local id → its TMDB id
  if (auto tmdb = decimal(ids.tmdb)) {
    for (int64_t id : TRY(q_.match_movie_by_tmdb(ctx, library_id, *tmdb))) found[id] = *tmdb;
  }
  if (!ids.imdb.empty()) {
    for (const auto& row : TRY(q_.match_movies_by_imdb(ctx, library_id, ids.imdb))) {
      // Ids that disagree are a conflict, not a second match: if Plex reports TMDB 679 and the
      // IMDb id finds a movie with TMDB id 348, the verdict is ambiguous. With no TMDB id from
      // Plex, the IMDb id decides alone.
      if (!ids.tmdb.empty() && std::to_string(row.tmdb_id) != ids.tmdb)
        return verdict(std::move(f), "ambiguous", "conflicting_ids");
      found[row.id] = row.tmdb_id;
    }
  }
  if (found.size() == 1) {
    f.category = "matched";
    f.target = {.item_type = "movie",
                .item_id = found.begin()->first,
                .identity = {.library_id = library_id, .tmdb_id = found.begin()->second}};
    return f;
  }
  if (found.size() > 1) return verdict(std::move(f), "ambiguous", "several_matches");
  return verdict(std::move(f), "unmatched",
                 ids.tmdb.empty() && ids.imdb.empty() ? "no_tmdb_or_imdb_id" : "not_in_library");
}

// The checks run from what the item lacks, through its show, to the local rows. An item without
// both numbers ends before its show is read.
Result<Found> Matcher::episode(const Context& ctx, int64_t library_id, const plex::Item& item) {
  Found f;
  f.example.item_type = "episode";
  f.example.title = item.title;
  if (!item.season_number || !item.episode_number)
    return verdict(std::move(f), "unmatched", "no_episode_number");
  const ShowIds s = TRY(show(ctx, item.grandparent_rating_key));
  const int64_t season = *item.season_number, number = *item.episode_number;
  f.example.show = s.title;
  f.example.season = season;
  f.example.episode = number;
  // Filled before the verdicts below, so refusals carry it too. It holds the show's own order, not
  // the item's: "1399:aired:" for a usable show, "0:aired:conflicting_ids" for one whose ids
  // conflict.
  f.source_identity = fmt::format("{}:{}:{}", s.tmdb, s.order, s.reason);
  // The episode's own ordering wins over the show's. If both are empty, the order is unknown and
  // is refused below as an alternate order.
  const std::string order = item.show_ordering.empty() ? s.order : item.show_ordering;
  if (item.external_ids.conflict) return verdict(std::move(f), "ambiguous", "conflicting_ids");
  if (s.reason == "conflicting_ids") return verdict(std::move(f), "ambiguous", s.reason);
  if (!s.reason.empty()) return verdict(std::move(f), "unmatched", s.reason);
  if (order != "aired" && order != "tmdbAiring")
    return verdict(std::move(f), "ambiguous", "alternate_order");
  if (season == 0) return verdict(std::move(f), "ambiguous", "special");
  auto rows = TRY(q_.match_episode(ctx, library_id, s.tmdb, season, number));
  if (rows.empty()) return verdict(std::move(f), "unmatched", "not_in_library");
  if (rows.size() > 1) return verdict(std::move(f), "ambiguous", "several_matches");
  // Under the aired order the numbers alone are not enough: both sides must
  // date the episode, and the same.
  if (order == "aired" &&
      (item.aired_on.empty() || !rows[0].air_date || *rows[0].air_date != item.aired_on))
    return verdict(std::move(f), "ambiguous", "air_date_differs");
  f.category = "matched";
  f.target = {
      .item_type = "episode",
      .item_id = rows[0].id,
      .identity = {
          .library_id = library_id, .tmdb_id = s.tmdb, .season = season, .episode = number}};
  return f;
}

// Cached shows are answered even when the cache is full. Only a new show is then refused, without
// a request and without being stored.
Result<ShowIds> Matcher::show(const Context& ctx, const std::string& rating_key) {
  if (auto it = shows_.find(rating_key); it != shows_.end()) return it->second;
  if (shows_.size() >= kMaxShows) return ShowIds{.reason = "too_many_shows"};
  ShowIds s;
  auto item = owner_.metadata(ctx, rating_key);
  if (!item) {
    const std::string kind = plex::error_kind(item.error());
    // These three kinds are remembered as an unreadable show, so its other episodes do not ask
    // again. Any other failure goes to the caller uncached, and the next episode of the show
    // retries it.
    if (kind != "unavailable" && kind != "invalid_input" && kind != "invalid_response")
      return fail(item.error());
    s.reason = "show_unreadable";
  } else if (item->type != "show") {
    s.reason = "show_unreadable";
  } else {
    s.title = item->title;
    s.order = item->show_ordering;
    // A failure here returns before the show is stored, so a half-read show is never cached.
    if (s.order.empty()) s.order = TRY(library_order(ctx, item->library_section_id));
    // Whenever a reason is set, tmdb stays 0; candidates relies on that to skip the show.
    if (item->external_ids.conflict)
      s.reason = "conflicting_ids";
    else if (auto tmdb = decimal(item->external_ids.tmdb))
      s.tmdb = *tmdb;
    else
      s.reason = "no_show_tmdb_id";
  }
  shows_[rating_key] = s;
  return s;
}

// A done context or a retryable error is returned and not cached, so it can be tried again. Any
// other error is stored as an empty order, which leads episodes without their own ordering to
// "alternate_order".
Result<std::string> Matcher::library_order(const Context& ctx, const std::string& section_id) {
  if (auto it = orders_.find(section_id); it != orders_.end()) return it->second;
  auto order = owner_.section_ordering(ctx, section_id);
  if (!order) {
    if (ctx.err() || retryable_plex_error(order.error())) return fail(order.error());
    order = std::string();
  }
  orders_[section_id] = *order;
  return *order;
}

// Looks up by ids and numbers alone, passing over what makes a verdict doubtful, such as an
// edition, a special or differing air dates. The type is returned even when the list is empty.
Result<std::pair<std::vector<int64_t>, std::string>> Matcher::candidates(const Context& ctx,
                                                                         int64_t library_id,
                                                                         const plex::Item& item) {
  std::vector<int64_t> out;
  std::set<int64_t> seen;
  auto add = [&](int64_t id) {
    // Keeps the first sighting, so TMDB hits come before those found only by IMDb id, and none
    // appears twice.
    if (seen.insert(id).second) out.push_back(id);
  };
  if (item.type == "episode") {
    if (!item.season_number || !item.episode_number) return std::pair{out, std::string("episode")};
    const ShowIds s = TRY(show(ctx, item.grandparent_rating_key));
    if (s.tmdb == 0) return std::pair{out, std::string("episode")};
    for (const auto& row :
         TRY(q_.match_episode(ctx, library_id, s.tmdb, *item.season_number, *item.episode_number)))
      add(row.id);
    return std::pair{out, std::string("episode")};
  }
  if (auto tmdb = decimal(item.external_ids.tmdb))
    for (int64_t id : TRY(q_.match_movie_by_tmdb(ctx, library_id, *tmdb))) add(id);
  if (!item.external_ids.imdb.empty())
    for (const auto& row : TRY(q_.match_movies_by_imdb(ctx, library_id, item.external_ids.imdb)))
      add(row.id);
  return std::pair{out, std::string("movie")};
}

Result<std::vector<IndexEntry>> Matcher::index_items(const Context& ctx, int64_t library_id,
                                                     const std::vector<plex::Item>& items) {
  std::vector<IndexEntry> out;
  for (const auto& item : items) {
    // Checked per item, since an item answered from the caches or skipped may never touch the
    // context otherwise.
    if (auto e = ctx.err()) return fail(*e);
    auto key = decimal(item.rating_key);
    if (!key || *key <= 0) continue;
    // Taken from the item as Plex sent it, so an "edition" row's fingerprint still includes the
    // edition title cleared below.
    const std::string fp = item_fingerprint(item);
    const Found f = TRY(match(ctx, library_id, item));
    if (f.category == "matched") {
      out.push_back({*key, f.target.item_type, f.target.item_id, "exact", fp});
      continue;
    }
    // Asks whether the edition was the only obstacle. An item that also has conflicting ids fails
    // again and falls through to the doubtful rows.
    if (item.type != "episode" && !item.edition_title.empty()) {
      plex::Item plain = item;
      plain.edition_title.clear();
      const Found e = TRY(movie(ctx, library_id, plain));
      if (e.category == "matched") {
        out.push_back({*key, e.target.item_type, e.target.item_id, "edition", fp});
        continue;
      }
    }
    // One row per candidate: an IMDb id shared by two local movies gives two "doubt" rows under
    // one rating key. With no candidate the item leaves no row.
    auto [ids, type] = TRY(candidates(ctx, library_id, item));
    for (int64_t id : ids) out.push_back({*key, type, id, "doubt", fp});
  }
  return out;
}

// The object keys and the order of the array are part of the hash. Changing either changes every
// fingerprint, and save_index would then rewrite every stored row it compares.
std::string item_fingerprint(const plex::Item& item) {
  json::object ids;
  ids["TMDB"] = item.external_ids.tmdb;
  ids["TVDB"] = item.external_ids.tvdb;
  ids["IMDb"] = item.external_ids.imdb;
  ids["Conflict"] = item.external_ids.conflict;
  ids["Unknown"] = item.external_ids.unknown;
  json::array values{json::value(item.type),
                     json::value(std::move(ids)),
                     json::value(item.guid),
                     json::value(item.grandparent_rating_key),
                     optional_number(item.season_number),
                     optional_number(item.episode_number),
                     json::value(item.edition_title),
                     json::value(item.show_ordering)};
  return crypto::sha256_hex(json::serialize(json::value(std::move(values))));
}

// Movies have an empty source identity, so their hash covers the item fingerprint and a bare
// colon, and still differs from the item fingerprint itself.
std::string candidate_fingerprint(const plex::Item& item, const Found& found) {
  return crypto::sha256_hex(item_fingerprint(item) + ":" + found.source_identity);
}

}  // namespace vc::plexsync
