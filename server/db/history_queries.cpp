/*
 * Builds and runs the SELECTs behind play history. A page request turns its filters into one base
 * condition and its search text into alternatives ("arms"), found by first querying titles, users
 * and devices and by testing the text as an address prefix. The arms are joined with the base
 * condition to count matches, and that count decides how the page's ids are picked; the wide
 * joined row is then read for those ids alone. SQL text and bound values are built side by side,
 * so each piece of SQL must add its values in the order of its question marks.
 */
#include "db/history_queries.h"

#include <fmt/format.h>

#include <cctype>
#include <variant>

#include "base/json.h"
#include "db/queries.h"

namespace vc::db {

namespace {

// Search alternatives carry their ids as a JSON list up to this many; more
// go as the sub-query that found them (asked for one more to tell).
constexpr int64_t kArmIdsMax = 500;
// Up to this many matches the page is chosen from the matching ids; past
// it, the start-time order is walked and each row tested.
constexpr int64_t kIdUnionMax = 2'000;

// Read by position into HistoryRowColumns, so the order here and in that struct's description must
// change together. The device columns come through a LEFT JOIN and need COALESCE, as their fields
// are plain strings that cannot hold NULL. A play without a group reports its own id and start as
// the group's.
constexpr std::string_view kColumns =
    "p.id, COALESCE(p.group_id, p.id), p.group_count, p.started_at, "
    "COALESCE(p.group_started_at, p.started_at), COALESCE(p.stopped_at, p.last_seen_at), "
    "p.user_id, p.user_name, p.device_id, COALESCE(d.name, ''), COALESCE(d.product, ''), "
    "COALESCE(d.platform, ''), p.ip, p.network, p.media_file_id, p.mode, p.played_ms, "
    "p.group_played_ms, p.paused_ms, p.end_position_ms, p.max_position_ms, p.duration_ms, "
    "p.completed, COALESCE(p.end_reason, ''), h.item_type, h.item_id, h.movie_id, h.show_id, "
    "h.library_id, h.title, h.show_title, h.season_number, h.episode_number, h.year, "
    "h.poster_path, h.art_path, p.reasons, p.source, p.stream, p.encoder, p.quality, p.auto, "
    "p.bytes_sent, p.buffering_ms, p.start_position_ms";

// Bound values owned for the length of one statement.
class Bound {
 public:
  void add(int64_t v) { values_.emplace_back(v); }
  void add(std::string v) { values_.emplace_back(std::move(v)); }
  // Repeats another set of values after the ones held. The base condition appears once per search
  // arm in a UNION, so its values have to be added again for every copy of its text.
  void append(const Bound& other) {
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
  }
  // Values keep the order they were added in, which is what ties each one to its question mark.
  std::vector<Arg> args() const {
    std::vector<Arg> out;
    out.reserve(values_.size());
    for (const auto& v : values_) {
      if (const auto* i = std::get_if<int64_t>(&v))
        out.emplace_back(*i);
      else
        out.emplace_back(std::get<std::string>(v));
    }
    return out;
  }

 private:
  std::vector<std::variant<int64_t, std::string>> values_;
};

// A piece of WHERE text with the values for its question marks, in order. Whoever joins two pieces
// of text must append their bounds in the same order.
struct Condition {
  std::string sql;
  Bound bound;
};

// One alternative of a search: a column of plays and what it may hold. It takes one of three
// forms, tested in this order by cond: a sub-query, a text range from lo up to but not including
// hi, or a list of ids.
struct Arm {
  std::string col;
  std::vector<int64_t> ids;
  std::string lo, hi;
  std::string sub;
  Bound sub_bound;

  // With plus set the column is written as "+col". SQLite does not use an index for a column
  // behind a unary plus, so the term becomes a plain test on each row and leaves the start-time
  // order free to drive the walk.
  Condition cond(bool plus) const {
    const std::string c = plus ? "+" + col : col;
    if (!sub.empty()) return {c + " IN (" + sub + ")", sub_bound};
    Condition out;
    if (!lo.empty()) {
      out.sql = "(" + c + " >= ? AND " + c + " < ?)";
      out.bound.add(lo);
      out.bound.add(hi);
      return out;
    }
    out.sql = c + " IN (SELECT value FROM json_each(?))";
    // The whole list travels as one JSON parameter, so the statement has the same number of
    // question marks for one id as for 500.
    out.bound.add(json::serialize(json::to_value(ids)));
    return out;
  }
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f');
}

// "s" + 1–2 digits, optionally "e" + 1–3 digits.
std::optional<std::pair<int64_t, std::optional<int64_t>>> season_term(std::string_view w) {
  // Only a lower-case "s" is accepted, so the text must have gone through lower_trimmed first.
  // "s01e02" gives season 1 and episode 2, and "s5" gives season 5 with no episode.
  if (w.size() < 2 || w[0] != 's') return std::nullopt;
  size_t i = 1;
  int64_t season = 0;
  while (i < w.size() && is_digit(w[i]) && i <= 2) season = season * 10 + (w[i++] - '0');
  // No digit after the "s", or a third one, makes it an ordinary word: "show" and "s123" are both
  // looked up as text.
  if (i == 1 || (i < w.size() && is_digit(w[i]))) return std::nullopt;
  if (i == w.size()) return std::pair{season, std::optional<int64_t>()};
  if (w[i] != 'e') return std::nullopt;
  const size_t start = ++i;
  int64_t episode = 0;
  while (i < w.size() && is_digit(w[i]) && i - start < 3) episode = episode * 10 + (w[i++] - '0');
  // An "e" without digits or anything left after the episode also makes it an ordinary word, as in
  // "s1e" or "s1e2x".
  if (i == start || i != w.size()) return std::nullopt;
  return std::pair{season, std::optional<int64_t>(episode)};
}

// Groups split by sep: the first of `first` pattern, then 1..max_more groups.
bool address_prefix(std::string_view t, char sep, bool (*ok)(char), size_t first_min,
                    size_t first_max, size_t group_max, size_t more_min, size_t more_max) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so the last group is pushed too. A trailing separator therefore
  // leaves an empty group: "10." splits into "10" and "".
  for (size_t i = 0; i <= t.size(); ++i) {
    if (i == t.size() || t[i] == sep) {
      parts.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() < 1 + more_min || parts.size() > 1 + more_max) return false;
  for (size_t k = 0; k < parts.size(); ++k) {
    // Groups after the first may be empty, since the text can be an address still being typed.
    const size_t lo = k == 0 ? first_min : 0;
    const size_t hi = k == 0 ? first_max : group_max;
    if (parts[k].size() < lo || parts[k].size() > hi) return false;
    for (char c : parts[k])
      if (!ok(c)) return false;
  }
  return true;
}

// Needs at least one dot, so a bare number such as "24" is not taken for an address. "192.168."
// passes with three groups, the last one empty.
bool ipv4_prefix(std::string_view t) {
  return address_prefix(t, '.', is_digit, 1, 3, 3, 1, 3);
}

// The first group may be empty here, which lets "::1" through as two empty groups and "1". Only
// lower-case hex digits pass.
bool ipv6_prefix(std::string_view t) {
  return address_prefix(t, ':', is_hex, 0, 4, 4, 1, 7);
}

// Counts UTF-8 characters by skipping continuation bytes (those of the form 10xxxxxx), so a
// two-letter word with accents counts as two and not as four.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Lowers ASCII letters only and leaves the bytes of other characters as they are, so UTF-8 text is
// not broken. season_term and is_hex rely on this lowering.
std::string lower_trimmed(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  // The casts to unsigned char matter: std::isspace is undefined for the negative values that
  // non-ASCII bytes can have as plain char.
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A full-text phrase: the word in double quotes, inner quotes doubled, so
// the word is matched as text and never read as query syntax (NEAR, OR, *).
std::string phrase(std::string_view w) {
  std::string out = "\"";
  for (char c : w) {
    // For example, the word "hi" typed with its quotes becomes """hi""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Runs sql with a limit of one id more than an arm may carry: 501 results tell the caller that the
// list is incomplete. The limit's value is added to a copy, so the caller's bound still fits sql
// without the LIMIT.
Result<std::vector<int64_t>> ids_of(const Context& ctx, const Queries& q, const std::string& sql,
                                    const Bound& bound) {
  Bound b = bound;
  b.add(kArmIdsMax + 1);
  const std::vector<Arg> args = b.args();
  auto rows = TRY(q.db().query_context(ctx, sql + " LIMIT ?", args));
  std::vector<int64_t> out;
  while (TRY(rows.next())) out.push_back(rows.row().int64(0));
  return out;
}

// An alternative on col from the ids sql gives; none when it gives none.
Result<std::optional<Arm>> arm_of(const Context& ctx, const Queries& q, std::string col,
                                  std::string sql, Bound bound) {
  std::vector<int64_t> ids = TRY(ids_of(ctx, q, sql, bound));
  if (ids.empty()) return std::optional<Arm>();
  Arm a{.col = std::move(col)};
  // The ids fetched are cut off at 501 and cannot be used, so the sub-query itself is kept with
  // its values and runs again, without a limit, inside the later statements.
  if (static_cast<int64_t>(ids.size()) > kArmIdsMax) {
    a.sub = std::move(sql);
    a.sub_bound = std::move(bound);
  } else {
    a.ids = std::move(ids);
  }
  return std::optional<Arm>(std::move(a));
}

// Turns the typed text into arms that are later joined by OR. An empty result means that nothing
// can match, or that the text was blank; a failed lookup ends the whole search with its error.
Result<std::vector<Arm>> arms_of(const Context& ctx, const Queries& q, std::string_view text) {
  const std::string t = lower_trimmed(text);
  std::vector<Arm> out;
  if (t.empty()) return out;
  std::optional<int64_t> season, episode;
  std::vector<std::string> phrases, shorts;
  for (const std::string& w : words_of(t)) {
    if (auto s = season_term(w)) {
      // With several season words the last one counts.
      season = s->first;
      if (s->second) episode = s->second;
    } else if (char_count(w) >= 3) {
      phrases.push_back(phrase(w));
    } else {
      shorts.push_back(w);
    }
  }

  std::vector<std::string> conds;
  Bound title_bound;
  // Phrases set side by side in a MATCH must all be found. Short words are used only when there is
  // no longer one: "up house" looks for "house" alone, while "up" by itself becomes the LIKE
  // pattern "%up%".
  if (!phrases.empty()) {
    std::string joined;
    for (const auto& p : phrases) joined += (joined.empty() ? "" : " ") + p;
    conds.emplace_back(
        "h.id IN (SELECT rowid FROM history_items_fts WHERE history_items_fts MATCH ?)");
    title_bound.add(std::move(joined));
  } else if (!shorts.empty()) {
    std::string joined;
    for (const auto& s : shorts) joined += (joined.empty() ? "" : " ") + s;
    const std::string pattern = "%" + like_escape(joined) + "%";
    conds.emplace_back("(h.title LIKE ? ESCAPE '\\' OR h.show_title LIKE ? ESCAPE '\\')");
    title_bound.add(pattern);
    title_bound.add(pattern);
  }
  // Season and episode narrow the title words through AND, so "dark s01e02" finds that episode of
  // matching titles and "s01e02" alone finds it in every show.
  if (season) {
    conds.emplace_back("h.season_number = ?");
    title_bound.add(*season);
    if (episode) {
      conds.emplace_back("h.episode_number = ?");
      title_bound.add(*episode);
    }
  }
  if (!conds.empty()) {
    std::string sql = "SELECT h.id FROM history_items h WHERE ";
    for (size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : "") + conds[i];
    if (auto a = TRY(arm_of(ctx, q, "p.history_item_id", std::move(sql), std::move(title_bound))))
      out.push_back(std::move(*a));
  }
  // People and devices are matched on the whole text, not word by word, and are left out once a
  // season was named.
  if (!season) {
    const std::string pattern = "%" + like_escape(t) + "%";
    Bound people;
    people.add(pattern);
    if (auto a = TRY(arm_of(ctx, q, "p.user_id",
                            "SELECT id FROM users WHERE name LIKE ? ESCAPE '\\'", people)))
      out.push_back(std::move(*a));
    Bound devices;
    devices.add(pattern);
    devices.add(pattern);
    devices.add(pattern);
    if (auto a = TRY(arm_of(ctx, q, "p.device_id",
                            "SELECT id FROM devices WHERE name LIKE ? ESCAPE '\\' OR platform "
                            "LIKE ? ESCAPE '\\' OR product LIKE ? ESCAPE '\\'",
                            devices)))
      out.push_back(std::move(*a));
  }
  if (ipv4_prefix(t) || (t.find(':') != std::string::npos && ipv6_prefix(t))) {
    std::string hi = t;
    hi.back() = static_cast<char>(hi.back() + 1);
    out.push_back(Arm{.col = "p.ip", .lo = t, .hi = std::move(hi)});
  }
  return out;
}

// Joins the filters that are set with AND; zero ids and empty texts add nothing. The SQL names the
// plays table as p, so each statement using it must give that alias.
Condition base_condition(const HistoryQuery& f) {
  Condition c;
  std::vector<std::string> parts;
  // This part is present in every query, so the condition is never empty and callers can append "
  // AND " to it directly.
  parts.emplace_back(f.ungrouped ? "p.stopped_at IS NOT NULL" : "p.group_latest = 1");
  auto add_int = [&](int64_t v, const char* sql) {
    if (v == 0) return;
    parts.emplace_back(sql);
    c.bound.add(v);
  };
  auto add_text = [&](const std::string& v, const char* sql) {
    if (v.empty()) return;
    parts.emplace_back(sql);
    c.bound.add(v);
  };
  add_int(f.user_id, "p.user_id = ?");
  add_int(f.device_id, "p.device_id = ?");
  add_text(f.type, "p.item_type = ?");
  add_int(f.library_id, "p.library_id = ?");
  add_text(f.mode, "p.mode = ?");
  add_text(f.network, "p.network = ?");
  // An optional, not a plain bool, so that false can ask for unfinished plays while unset asks for
  // both.
  if (f.completed) {
    parts.emplace_back("p.completed = ?");
    c.bound.add(int64_t{*f.completed ? 1 : 0});
  }
  add_text(f.started_from, "p.started_at >= ?");
  add_text(f.started_before, "p.started_at < ?");
  if (f.episode_id != 0)
    add_int(f.episode_id,
            "p.history_item_id IN (SELECT id FROM history_items WHERE item_type = 'episode' AND "
            "item_id = ?)");
  else if (f.movie_id != 0)
    add_int(f.movie_id, "p.history_item_id IN (SELECT id FROM history_items WHERE movie_id = ?)");
  else if (f.show_id != 0)
    add_int(f.show_id, "p.history_item_id IN (SELECT id FROM history_items WHERE show_id = ?)");
  if (f.reach) {
    // The user id must be added before the file list, to match the question marks in the reach
    // text.
    parts.push_back(history_reach_condition());
    c.bound.add(f.reach->user_id);
    c.bound.add(f.reach->files_json);
  }
  for (size_t i = 0; i < parts.size(); ++i) c.sql += (i ? " AND " : "") + parts[i];
  return c;
}

std::string row_select() {
  return fmt::format(
      "SELECT {} FROM plays p JOIN history_items h ON h.id = p.history_item_id "
      "LEFT JOIN devices d ON d.id = p.device_id",
      kColumns);
}

}  // namespace

// A play passes if its title is among the viewer's visible ones, or if it is neither a movie nor
// an episode and its file is in the JSON list.
std::string history_reach_condition() {
  return "(EXISTS (SELECT 1 FROM history_items hv CROSS JOIN user_visible_titles uv "
         "WHERE hv.id = p.history_item_id AND uv.user_id = ? AND uv.kind = hv.item_type "
         "AND uv.item_id = hv.item_id) OR (p.item_type NOT IN ('movie', 'episode') AND "
         "p.media_file_id IN (SELECT value FROM json_each(?))))";
}

std::string like_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // For example, "50%_a" becomes "50\%\_a", so both wildcards are matched as plain characters.
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

Result<HistoryRows> HistoryQueries::history_page(const Context& ctx, const HistoryQuery& f) const {
  const Queries& q = self(this);
  HistoryRows out;
  // A limit outside 1 to 500 falls back to 50 instead of being clamped, so 1000 gives 50 rows.
  const int limit = f.limit >= 1 && f.limit <= 500 ? f.limit : 50;
  const Condition base = base_condition(f);
  const std::vector<Arm> arms = TRY(arms_of(ctx, q, f.q));
  // Without this return, a search that found nothing would look like no search at all and list
  // every play the filters allow.
  if (!f.q.empty() && arms.empty()) return out;

  const bool wants_total = !f.after && !f.no_total;
  int64_t count = 0;
  // The total is given on the first page only, but a search needs the count on later pages too,
  // since it picks the form of the page query below.
  if (wants_total || !arms.empty()) {
    const std::string counted =
        fmt::format("SELECT p.id, {} AS x FROM plays p WHERE {}",
                    f.ungrouped ? "p.played_ms" : "p.group_played_ms", base.sql);
    std::string inner;
    Bound bound;
    if (arms.empty()) {
      inner = counted;
      bound = base.bound;
    } else {
      for (size_t i = 0; i < arms.size(); ++i) {
        const Condition c = arms[i].cond(false);
        if (i) inner += " UNION ";
        // SQLite takes no LIMIT directly on a member of a UNION, hence the wrapping SELECT. Each
        // arm stops at 10,001 rows, and UNION drops repeats, so a play matched by both its user
        // and its device counts once.
        inner += "SELECT * FROM (" + counted + " AND " + c.sql + " LIMIT ?)";
        bound.append(base.bound);
        bound.append(c.bound);
        bound.add(kHistoryCountCap + 1);
      }
    }
    bound.add(kHistoryCountCap + 1);
    const std::vector<Arg> args = bound.args();
    auto rows = TRY(q.db().query_row_context(
        ctx, "SELECT COUNT(*), COALESCE(SUM(x), 0) FROM (" + inner + " LIMIT ?)", args));
    count = rows.row().int64(0);
    if (wants_total) {
      out.total = count;
      out.played_ms = rows.row().int64(1);
      // The count stops at 10,001, which shows that there are more than 10,000. The sum covers
      // just the rows that were read, so it is reset to 0 rather than given as a total.
      if (count > kHistoryCountCap) {
        out.total = kHistoryCountCap;
        out.total_capped = true;
        out.played_ms = 0;
      }
    }
  }

  Condition page;
  if (arms.empty()) {
    page = base;
  } else if (count <= kIdUnionMax) {
    // Few matches: each arm can be looked up by its own column, and the ids found are sorted
    // afterwards. With 300 matches this avoids walking through the many plays that do not match.
    page.sql = "p.id IN (";
    for (size_t i = 0; i < arms.size(); ++i) {
      const Condition c = arms[i].cond(false);
      if (i) page.sql += " UNION ";
      page.sql += "SELECT p.id FROM plays p WHERE " + base.sql + " AND " + c.sql;
      page.bound.append(base.bound);
      page.bound.append(c.bound);
    }
    page.sql += ")";
  } else {
    // Many matches: a walk from the newest start soon fills a page, so the arms are plain row
    // tests here. The parentheses keep the OR together, as the position of the previous page is
    // added with AND.
    page.sql = base.sql + " AND (";
    page.bound = base.bound;
    for (size_t i = 0; i < arms.size(); ++i) {
      const Condition c = arms[i].cond(true);
      if (i) page.sql += " OR ";
      page.sql += c.sql;
      page.bound.append(c.bound);
    }
    page.sql += ")";
  }
  if (f.after) {
    // Compares start and id as a pair, in line with the ORDER BY, so plays sharing a start time
    // are neither repeated nor skipped between pages.
    page.sql += " AND (p.started_at, p.id) < (?, ?)";
    page.bound.add(f.after->first);
    page.bound.add(f.after->second);
  }
  // Asks for one row more than the page holds: with a limit of 50, a 51st row sets more and is
  // then cut off. This value has to be added last, as its question mark comes last.
  page.bound.add(int64_t{limit} + 1);
  // The ids are chosen and limited first, so the wide columns are read for one page of plays only.
  // The order is stated again outside because a join does not promise to keep that of the inner
  // query.
  const std::string sql = fmt::format(
      "WITH page AS MATERIALIZED (SELECT p.id FROM plays p WHERE {} "
      "ORDER BY p.started_at DESC, p.id DESC LIMIT ?) "
      "SELECT {} FROM page JOIN plays p ON p.id = page.id "
      "JOIN history_items h ON h.id = p.history_item_id "
      "LEFT JOIN devices d ON d.id = p.device_id ORDER BY p.started_at DESC, p.id DESC",
      page.sql, kColumns);
  const std::vector<Arg> args = page.bound.args();
  auto rows = TRY(q.db().query_context(ctx, sql, args));
  while (TRY(rows.next())) out.rows.push_back(TRY(scan<HistoryRowColumns>(rows.row())));
  if (static_cast<int>(out.rows.size()) > limit) {
    out.rows.resize(static_cast<size_t>(limit));
    out.more = true;
  }
  return out;
}

Result<std::vector<HistoryRowColumns>> HistoryQueries::history_group(const Context& ctx,
                                                                     int64_t group_id,
                                                                     int64_t user_id) const {
  // A play that never joined a group is its own group.
  const std::string sql =
      row_select() +
      " WHERE (p.group_id = ? OR (p.group_id IS NULL AND p.id = ?)) AND p.stopped_at IS NOT NULL";
  // The group id is bound twice, once for plays that carry it and once for a single play whose own
  // id it is.
  if (user_id != 0)
    return self(this).query_all<HistoryRowColumns>(
        ctx, sql + " AND p.user_id = ? ORDER BY p.started_at, p.id", group_id, group_id, user_id);
  return self(this).query_all<HistoryRowColumns>(ctx, sql + " ORDER BY p.started_at, p.id",
                                                 group_id, group_id);
}

Result<std::vector<int64_t>> HistoryQueries::played_unmatched_files(const Context& ctx,
                                                                    int64_t user_id) const {
  // DISTINCT gives a file once however often it was played, and plays whose file id is NULL are
  // left out.
  return self(this).query_all<int64_t>(
      ctx,
      "SELECT DISTINCT media_file_id FROM plays WHERE user_id = ? AND item_type NOT IN "
      "('movie', 'episode') AND media_file_id IS NOT NULL ORDER BY media_file_id",
      user_id);
}

}  // namespace vc::db
