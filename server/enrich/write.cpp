// The last step of a pass: every programme back to the provider's values,
// then the pass's match applied, so the result never builds on an earlier
// pass; only the rows whose values change are written, in one transaction.
#include <fmt/format.h>

#include <map>
#include <unordered_map>

#include "db/queries.h"
#include "enrich/enricher.h"
#include "enrich/text.h"
#include "metadata/normalize.h"
#include "parser/unicode.h"

namespace vc::enrich {

namespace {

// The provider's own description of a row.
const std::string& feed(const Row& row) {
  // Once a pass has replaced the description, the provider's text lives on in feed_description;
  // before that it is still in description.
  return row.description_source == "tmdb" ? row.feed_description : row.description;
}

// Which episode a programme is, so airings of one episode share it.
std::string identity(const Row& row) {
  // The strongest evidence wins: numbers, then title, then air date. The prefix letters keep the
  // forms apart, so a title can't equal a date. A row with none of them falls back to its own id
  // and shares its identity with no other row.
  if (row.season && row.episode) return fmt::format("s{}e{}", *row.season, *row.episode);
  if (auto t = metadata::normalize(row.episode_title); !t.empty()) return "t" + t;
  if (!row.air_date.empty()) return "d" + row.air_date;
  return "p" + row.id;
}

// Whether a row holds these values already.
bool same(const db::ProgrammeEnrichment& v, const Row& row) {
  // Must cover every field that provider_values and apply can set; a field left out here would let
  // a change to it alone go unwritten.
  return v.description == row.description && v.description_source == row.description_source &&
         v.feed_description == row.feed_description && v.picture == row.picture &&
         v.picture_source == row.picture_source && v.still == row.still &&
         v.tmdb_kind == row.tmdb_kind && v.tmdb_id == row.tmdb_id;
}

bool plain_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

std::string image_path(std::string_view path) {
  if (path.size() < 2 || path.front() != '/') return "";
  const auto dot = path.rfind('.');
  // The dot's index bounds the name to 1 to 64 characters: in "/abc.jpg" it is 4, so the name has
  // 3.
  if (dot == std::string_view::npos || dot < 2 || dot - 1 > 64) return "";
  // A second slash or an earlier dot is refused as well, so the path stays a single file name
  // directly under the image route.
  for (char c : path.substr(1, dot - 1))
    if (!plain_name_char(c)) return "";
  const std::string_view ext = path.substr(dot + 1);
  if (ext != "jpg" && ext != "jpeg" && ext != "png" && ext != "webp") return "";
  return fmt::format("/api/images/w780{}", path);
}

// An equal episode number is not enough: the title or the air date must confirm it, as the
// provider may number a season differently from the list.
std::optional<Episode> episode_for(const std::vector<Episode>& list, const Row& row) {
  if (!row.episode) return std::nullopt;
  auto found = std::ranges::find(list, *row.episode, &Episode::e);
  if (found == list.end()) return std::nullopt;
  const std::string title = metadata::normalize(row.episode_title);
  // Two titles that both normalize to nothing would compare equal, hence the check for empty.
  if (!title.empty() && title == metadata::normalize(found->name)) return *found;
  const auto aired = parse_date(row.air_date);
  const auto listed = parse_date(found->air);
  if (!aired || !listed) return std::nullopt;
  const int64_t distance = std::abs(*aired - *listed);
  // One day of difference is tolerated, and then only if no other episode is as near. Aired on day
  // 10 and listed on day 11, the match is dropped when another episode is listed on day 9, 10 or
  // 11.
  if (distance > 1) return std::nullopt;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it == found) continue;
    auto other = parse_date(it->air);
    if (other && std::abs(*aired - *other) <= distance) return std::nullopt;
  }
  return *found;
}

// Returns the ids of episode rows whose provider text also appears under a different identity in
// the same series, which marks it as a general text rather than that episode's own. Repeat airings
// of one episode don't count.
std::set<std::string, std::less<>> repeated_descriptions(const std::vector<Row>& rows) {
  // By series and provider text (views into rows): the first identity
  // seen, and whether another one came.
  struct Seen {
    std::string identity;
    bool several = false;
  };
  using Key = std::pair<std::string_view, std::string_view>;
  struct KeyHash {
    size_t operator()(const Key& k) const {
      const std::hash<std::string_view> h;
      return h(k.first) * 31 + h(k.second);
    }
  };
  std::unordered_map<Key, Seen, KeyHash> texts;
  // The pointers to Seen stay valid as the map grows, since unordered_map never moves its
  // elements. Rows are collected first because a later row may still set several for an earlier
  // one.
  std::vector<std::pair<const Row*, const Seen*>> episodes;
  texts.reserve(rows.size());
  episodes.reserve(rows.size());
  for (const auto& r : rows) {
    if (r.kind != "episode" || feed(r).empty()) continue;
    auto [it, fresh] = texts.try_emplace(Key{r.series_key, feed(r)});
    std::string id = identity(r);
    if (fresh)
      it->second.identity = std::move(id);
    else if (it->second.identity != id)
      it->second.several = true;
    episodes.emplace_back(&r, &it->second);
  }
  std::set<std::string, std::less<>> out;
  for (const auto& [r, seen] : episodes)
    if (seen->several) out.insert(r->id);
  return out;
}

// Undoes an earlier pass: the match, the still, feed_description and a picture taken from tmdb are
// not carried over, so they end up cleared unless apply sets them again.
db::ProgrammeEnrichment provider_values(const Row& row) {
  db::ProgrammeEnrichment v;
  const bool from_tmdb = row.description_source == "tmdb";
  v.description = feed(row);
  v.description_source =
      from_tmdb ? (row.feed_description.empty() ? "" : "provider") : row.description_source;
  if (row.picture_source != "tmdb") {
    v.picture = row.picture;
    v.picture_source = row.picture_source;
  }
  return v;
}

void apply(const Run& run, db::ProgrammeEnrichment& v, bool repeated, const Row& row) {
  auto m = run.matches.find(row.series_key);
  // Without a match v keeps the provider's values.
  if (m == run.matches.end() || !m->second.tmdb_id) return;
  const db::LiveTvGuideMatch& match = m->second;
  std::string still_source;
  std::string text;
  if (row.kind == "movie" && match.tmdb_kind == "movie") {
    still_source = match.backdrop;
    text = match.overview;
    repeated = false;  // a movie's own description is never replaced
  } else if (row.kind == "episode" && match.tmdb_kind == "tv") {
    if (row.season && row.episode) {
      auto list = run.seasons.find({*match.tmdb_id, *row.season});
      if (list != run.seasons.end()) {
        // When no episode is confirmed, the row still gets the match's id and perhaps its
        // backdrop, but no still or text.
        if (auto ep = episode_for(list->second, row)) {
          still_source = ep->still;
          text = ep->overview;
        }
      }
    }
  } else {
    // The kinds disagree, so the match is not recorded on this row at all.
    return;
  }
  v.tmdb_kind = match.tmdb_kind;
  v.tmdb_id = match.tmdb_id;
  v.still = image_path(still_source);
  // A picture from the provider is kept; only a gap is filled, with the still first and the
  // backdrop second.
  if (v.picture.empty()) {
    std::string picture = v.still.empty() ? image_path(match.backdrop) : v.still;
    if (!picture.empty()) {
      v.picture = std::move(picture);
      v.picture_source = "tmdb";
    }
  }
  const std::string_view trimmed = parser::unicode::trim_space(text);
  // A text over the limit is dropped whole, not shortened.
  if (trimmed.empty() || characters(trimmed) > kMaxText) return;
  if (!v.description.empty() && !repeated) return;
  // The provider's text must be saved before it is overwritten, since feed and provider_values
  // restore it from here on the next pass.
  v.feed_description = std::move(v.description);
  v.description = std::string(trimmed);
  v.description_source = "tmdb";
}

// With a null run every row goes back to the provider's values and the result is 0.
Result<int64_t> Enricher::write(const Context& ctx, const Run* run) const {
  int64_t matched = 0;
  TRY(options_.q->transaction(ctx, [&](const db::Queries& tx) -> Status {
    // Reset inside the body, so a repeated run of it would not count rows twice.
    matched = 0;
    auto rows = TRY(tx.list_enrich_programmes(ctx));
    const auto repeated = repeated_descriptions(rows);
    const auto skip = skipped(rows);
    for (const auto& row : rows) {
      db::ProgrammeEnrichment v = provider_values(row);
      if (run && !skip.contains(row.series_key)) apply(*run, v, repeated.contains(row.id), row);
      // Counts matched rows whether or not they need writing, so it stands before the comparison.
      if (v.tmdb_id) ++matched;
      if (same(v, row)) continue;
      TRY(tx.set_programme_enrichment(ctx, v, row.id));
    }
    return ok();
  }));
  return matched;
}

}  // namespace vc::enrich
