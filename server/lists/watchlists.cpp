/*
 * Keeps each person's watchlists: makes and renames them, saves and removes titles, and takes
 * finished titles off. The public methods stamp one time, open a transaction and do their checks
 * and writes inside it; make and save_in are the shared steps, and they work on the transaction
 * they are handed so that save_to_only can run both in one. Errors travel out through TRY,
 * refusals included, and end the operation. When a title is added or removed the list itself is
 * touched too, so its update time follows its content. The saving and removing methods announce
 * nothing; leave_finished publishes the changes it makes.
 */
#include "lists/watchlists.h"

#include <utf8proc.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "db/queries.h"
#include "db/time_text.h"
#include "events/events.h"
#include "parser/unicode.h"

namespace vc::lists {
namespace {

// Full Unicode case folding of NFC text, composed again.
std::string casefold(std::string_view s) {
  // utf8proc allocates the result, which is why it is copied and then released with free. It is
  // not asked for a terminating null, so the returned length is what bounds the copy.
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  // A negative count is an error, such as invalid UTF-8. The text is then compared as it stands,
  // without folding.
  if (n < 0) return std::string(s);
  std::string folded(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return folded;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). An "é" stored as C3 A9 counts
// once, because A9 & 0xC0 is 0x80.
size_t code_points(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A TMDB image path: a slash, then letters, digits, _ or -, then .jpg or .png.
bool tmdb_poster_path(std::string_view p) {
  // Six characters is the shortest path that can pass, as in "/a.jpg". This check also keeps the
  // subtraction for the stem from wrapping around.
  if (p.size() < 6 || p.front() != '/') return false;
  if (!p.ends_with(".jpg") && !p.ends_with(".png")) return false;
  // Drops the slash and the four characters of the extension: "/ab.png" has 7 characters, so 2 are
  // taken from index 1, "ab". A second slash or a dot inside the stem fails the check below.
  const std::string_view stem = p.substr(1, p.size() - 5);
  return std::all_of(stem.begin(), stem.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Error refusal(std::string sentence) {
  return Error::invalid(std::move(sentence));
}

// The details a saved title keeps, first match wins: the library's movie or
// show, an entry of a fetched list, then the caller's own words.
Result<db::TitleDetailsRow> describe(const Context& ctx, const db::Queries& tx, const Title& t) {
  auto known = t.media_type == "movie" ? tx.saved_movie_details(ctx, t.tmdb_id)
                                       : tx.saved_show_details(ctx, t.tmdb_id);
  if (known) return known;
  // Only "no rows" moves on to the next source. Any other error is returned, so that a database
  // failure is not taken for an unknown title and covered up with the caller's words.
  if (!known.error().is(db::kNoRows)) return known;
  auto listed = tx.listed_title_details(ctx, t.media_type, t.tmdb_id);
  if (listed) return listed;
  if (!listed.error().is(db::kNoRows)) return listed;

  db::TitleDetailsRow own;
  // The caller's title is needed at this point, so an empty or overlong one is refused. The year
  // and the poster path are optional, and bad ones are dropped without a refusal.
  own.title = std::string(parser::unicode::trim_space(t.title));
  if (own.title.empty() || code_points(own.title) > static_cast<size_t>(kLongestTitleWords))
    return fail(refusal("Say which title this is: the server has no record of it."));
  if (t.year >= 1870 && t.year <= 2100) own.year = t.year;
  if (tmdb_poster_path(t.poster_path)) own.poster_path = t.poster_path;
  return own;
}

}  // namespace

Result<std::string> watchlist_name(std::string_view name, std::span<const db::MediaList> others,
                                   int64_t keep) {
  // Normalizing comes before the length check, so an "e" followed by a combining accent counts as
  // one character where NFC has a single code point for the pair.
  std::string n = parser::unicode::nfc(parser::unicode::trim_space(name));
  if (n.empty()) return fail(refusal("Give the watchlist a name."));
  if (code_points(n) > static_cast<size_t>(kLongestWatchlistName))
    return fail(refusal(
        fmt::format("A watchlist's name has at most {} characters.", kLongestWatchlistName)));
  const std::string folded = casefold(n);
  for (const db::MediaList& other : others) {
    // Lets a list be renamed to a variant of its own name, such as "films" to "Films", which would
    // otherwise collide with itself.
    if (other.id == keep) continue;
    // Stored names are normalized again before folding, so both sides are in the same form. The
    // folded text serves only for comparing; the name returned keeps its capitals.
    if (casefold(parser::unicode::nfc(other.name)) == folded)
      return fail(refusal(fmt::format("You already have a watchlist called {}.", other.name)));
  }
  return n;
}

void publish_list_changed(events::Bus* bus, const db::MediaList& list) {
  if (!bus) return;
  std::optional<events::Audience> to;
  // Without an owner the audience stays unset, which is how the event is addressed to everyone.
  if (list.owner_id) to = events::Audience{.user_id = *list.owner_id, .private_ = true};
  bus->publish(events::kListsChanged, ListsChanged{list.id}, to);
}

Result<db::MediaList> Watchlists::make(const Context& ctx, const db::Queries& tx, int64_t person,
                                       std::string_view name, bool remove_watched,
                                       std::string_view at) const {
  // One read serves both the count and the name check. It must use the caller's transaction, or
  // another list could be made between the check and the insert.
  const auto mine = TRY(tx.list_watchlists(ctx, person));
  if (static_cast<int64_t>(mine.size()) >= kMostWatchlists)
    return fail(
        refusal(fmt::format("You have {} watchlists, the most you can make.", kMostWatchlists)));
  const std::string n = TRY(watchlist_name(name, mine));
  return tx.create_watchlist(ctx, person, n, kMostWatchlistTitles, remove_watched, at);
}

Result<db::MediaList> Watchlists::create(const Context& ctx, int64_t person, std::string_view name,
                                         bool remove_watched) const {
  const std::string at = db::format_time(clock_.now());
  db::MediaList made;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    made = TRY(make(ctx, tx, person, name, remove_watched, at));
    return ok();
  }));
  return made;
}

Result<db::MediaList> Watchlists::update(const Context& ctx, std::optional<std::string_view> name,
                                         std::optional<bool> remove_watched,
                                         const db::MediaList& list) const {
  const std::string at = db::format_time(clock_.now());
  db::MediaList changed;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // The update writes both name and flag, so whatever is not given is filled in from the list
    // passed in.
    std::string n = list.name;
    if (name) {
      const auto mine = TRY(tx.list_watchlists(ctx, list.owner_id.value_or(0)));
      // Passing the list's own id leaves it out of the duplicate check.
      n = TRY(watchlist_name(*name, mine, list.id));
    }
    const bool flag = remove_watched.value_or(list.remove_watched != 0);
    changed = TRY(tx.update_watchlist(ctx, n, flag, at, list.id));
    return ok();
  }));
  return changed;
}

Result<bool> Watchlists::save_in(const Context& ctx, const db::Queries& tx, int64_t list_id,
                                 const Title& title, std::string_view at) const {
  // This comes before the room check, so saving a title that is already in a full list gives false
  // and not a refusal.
  auto there = tx.get_watchlist_entry(ctx, list_id, title.media_type, title.tmdb_id);
  if (there) return false;
  if (!there.error().is(db::kNoRows)) return fail(std::move(there).error());
  const db::WatchlistRoomRow room = TRY(tx.watchlist_room(ctx, list_id));
  if (room.entries >= kMostWatchlistTitles)
    return fail(refusal(fmt::format("A watchlist holds up to {} titles.", kMostWatchlistTitles)));
  db::TitleDetailsRow d = TRY(describe(ctx, tx, title));
  // The new entry goes one below the lowest rank, so no other entry has to be renumbered. If the
  // lowest is 1 it gets 0, and the next one gets -1; ranks may therefore be zero or negative.
  db::NewWatchlistEntry e{.list_id = list_id,
                          .rank = room.lowest - 1,
                          .media_type = title.media_type,
                          .tmdb_id = title.tmdb_id,
                          .imdb_id = std::move(d.imdb_id),
                          .title = std::move(d.title),
                          .poster_path = std::move(d.poster_path),
                          .added_at = std::string(at)};
  // Details can come from three sources, so a year of zero or less and empty texts are stored as
  // absent, whichever source they came from.
  if (d.year && *d.year > 0) e.year = d.year;
  if (e.imdb_id && e.imdb_id->empty()) e.imdb_id.reset();
  if (e.poster_path && e.poster_path->empty()) e.poster_path.reset();
  TRY(tx.insert_watchlist_entry(ctx, e));
  TRY(tx.touch_media_list(ctx, at, list_id));
  return true;
}

Result<bool> Watchlists::save(const Context& ctx, const db::MediaList& list,
                              const Title& title) const {
  const std::string at = db::format_time(clock_.now());
  bool added = false;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    added = TRY(save_in(ctx, tx, list.id, title, at));
    return ok();
  }));
  return added;
}

Result<Watchlists::OnlySave> Watchlists::save_to_only(const Context& ctx, int64_t person,
                                                      const Title& title) const {
  const std::string at = db::format_time(clock_.now());
  OnlySave out;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Each run of the body starts from a fresh result, so nothing from an earlier run could be
    // left in it.
    out = OnlySave{};
    auto mine = TRY(tx.list_watchlists(ctx, person));
    if (mine.size() > 1) {
      auto detail = std::make_shared<SeveralWatchlists>();
      detail->watchlists = std::move(mine);
      // The count is taken after the lists have moved into the detail and before the detail itself
      // is moved into the error.
      const size_t n = detail->watchlists.size();
      return fail(
          Error(kSeveralWatchlists)
              .with_message(fmt::format("You have {} watchlists. Choose one to save to.", n))
              .with_detail(std::move(detail)));
    }
    if (mine.empty()) {
      // The person has no lists here, so neither the limit nor the duplicate check can refuse the
      // name. Both steps share the transaction, so a title that save_in refuses fails the making
      // of the list too.
      out.list = TRY(make(ctx, tx, person, kFirstWatchlistName, true, at));
      out.made = true;
    } else {
      out.list = std::move(mine.front());
    }
    out.added = TRY(save_in(ctx, tx, out.list.id, title, at));
    return ok();
  }));
  // The copy in out.list was taken before save_in touched the list, so it is read again to give
  // the new update time. If nothing was added the list was not touched and the copy still holds.
  if (out.added) out.list = TRY(q_.get<db::MediaListQueries>().get_media_list(ctx, out.list.id));
  return out;
}

Result<bool> Watchlists::remove(const Context& ctx, const db::MediaList& list,
                                std::string_view media_type, int64_t tmdb_id) const {
  const std::string at = db::format_time(clock_.now());
  bool removed = false;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    removed = TRY(tx.delete_watchlist_entry(ctx, list.id, media_type, tmdb_id)) > 0;
    // A removal that finds nothing leaves the update time alone.
    if (removed) TRY(tx.touch_media_list(ctx, at, list.id));
    return ok();
  }));
  return removed;
}

Result<std::vector<db::MediaList>> Watchlists::remove_everywhere(const Context& ctx, int64_t person,
                                                                 std::string_view media_type,
                                                                 int64_t tmdb_id) const {
  const std::string at = db::format_time(clock_.now());
  std::vector<db::MediaList> left;
  TRY(q_.transaction(ctx, [&](const db::Queries& tx) -> Status {
    left.clear();
    for (db::MediaList& l : TRY(tx.list_watchlists(ctx, person))) {
      // Lists that did not hold the title are neither touched nor returned.
      if (TRY(tx.delete_watchlist_entry(ctx, l.id, media_type, tmdb_id)) == 0) continue;
      TRY(tx.touch_media_list(ctx, at, l.id));
      // The move comes last because the id is still needed for the touch. The row was read before
      // that touch, so it carries the old update time.
      left.push_back(std::move(l));
    }
    return ok();
  }));
  return left;
}

Result<std::vector<db::MediaList>> leave(const Context& ctx, db::Statements<db::WatchlistQueries> q,
                                         int64_t person, std::string_view media_type,
                                         std::span<const int64_t> tmdb_ids, Time now,
                                         const FinishedTimes& finished) {
  std::vector<db::MediaList> changed;
  if (tmdb_ids.empty()) return changed;
  const auto candidates = TRY(q.get<db::WatchlistQueries>().list_leaving_watchlist_entries(
      ctx, media_type, person, tmdb_ids));
  if (candidates.empty()) return changed;
  // Only titles that are on a list that could lose them are asked about, which spares the caller's
  // lookup the rest.
  std::vector<int64_t> asked;
  asked.reserve(candidates.size());
  for (const auto& c : candidates) asked.push_back(c.tmdb_id);
  const auto done = TRY(finished(asked));
  if (done.empty()) return changed;

  const std::string at = db::format_time(now);
  TRY(q.transaction(ctx, [&](const db::Queries& tx) -> Status {
    changed.clear();
    // A set, so a list that loses three titles is touched and returned once; it also gives the
    // lists in order of id.
    std::set<int64_t> lists;
    for (const auto& c : candidates) {
      const auto f = done.find(c.tmdb_id);
      // A title saved again after it was finished stays.
      if (f == done.end() || !(c.added_at < f->second)) continue;
      TRY(tx.delete_media_list_entry(ctx, c.list_id, c.rank));
      lists.insert(c.list_id);
    }
    for (int64_t id : lists) {
      TRY(tx.touch_media_list(ctx, at, id));
      // Read after the touch, so the caller gets the new update time.
      changed.push_back(TRY(tx.get_media_list(ctx, id)));
    }
    return ok();
  }));
  return changed;
}

Status leave_finished(const Context& ctx, db::Statements<db::WatchlistQueries> q, events::Bus* bus,
                      Time now, int64_t person, std::string_view item_type,
                      std::span<const int64_t> item_ids) {
  if (item_ids.empty()) return ok();
  const bool movies = item_type == "movie";
  // Other item types are not an error; they simply have no effect on watchlists.
  if (!movies && item_type != "episode") return ok();
  std::vector<int64_t> tmdb_ids;
  if (movies)
    tmdb_ids = TRY(q.get<db::WatchlistQueries>().list_movie_tmdb_ids(ctx, item_ids));
  else
    tmdb_ids = TRY(q.get<db::WatchlistQueries>().list_episode_show_tmdb_ids(ctx, item_ids));
  // The latest time counts where copies in several libraries give several.
  const FinishedTimes finished =
      [&](std::span<const int64_t> asked) -> Result<std::unordered_map<int64_t, std::string>> {
    // Movies are looked up by the changed items and shows by the TMDB ids that leave asks for. The
    // movie rows may thus include titles nobody asked about, which does no harm because leave
    // looks up only its own candidates.
    std::vector<db::FinishedTitleRow> rows;
    if (movies)
      rows = TRY(q.get<db::WatchlistQueries>().list_finished_movies(ctx, person, item_ids));
    else
      rows = TRY(q.get<db::WatchlistQueries>().list_finished_shows(ctx, person, asked));
    std::unordered_map<int64_t, std::string> out;
    for (const auto& r : rows) {
      // A new key starts as empty text, which sorts before any time, so the first row is always
      // taken. Later rows replace it only when they are later.
      std::string& t = out[r.tmdb_id];
      if (t < r.finished_at) t = r.finished_at;
    }
    return out;
  };
  const auto changed = TRY(leave(ctx, q, person, movies ? "movie" : "tv", tmdb_ids, now, finished));
  // The events go out after leave has returned, when its transaction is over, so a listener that
  // reloads the list finds the change.
  for (const auto& l : changed) publish_list_changed(bus, l);
  return ok();
}

}  // namespace vc::lists
