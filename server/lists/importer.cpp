/*
 * Turns pasted text or an IMDb or Letterboxd export into list entries. parse_import() normalises
 * the text, looks for a known CSV header near the top and reads either records or single lines
 * into Line values. resolve() then looks up in one go what the library already holds and lets
 * several workers settle the remaining lines through TMDB. A lookup that fails doesn't fail the
 * import: the entry keeps what its line said. refresh() later renews the titles, years and posters
 * of entries that have a TMDB id.
 */
#include "lists/importer.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>

#include "base/text.h"
#include "base/worker.h"
#include "db/queries.h"
#include "parser/unicode.h"

namespace vc::lists {

namespace {

constexpr std::string_view kTooLarge = "The import is larger than 1 MB";
constexpr size_t kHeaderLines = 21;
constexpr size_t kMostTitleCodePoints = 200;

// Compiled on first use and then shared; a function-local static is initialised once even when
// threads race, and matching on a const RE2 may run concurrently. The word boundaries reject an id
// with more than ten digits instead of cutting it short.
const RE2& imdb_id_pattern() {
  static const RE2 re(R"(\b(tt\d{5,10})\b)");
  return re;
}
// The optional part accepts a language segment, as in themoviedb.org/en-US/movie/603.
const RE2& tmdb_link_pattern() {
  static const RE2 re(R"(themoviedb\.org/(?:[a-z]{2}(?:-[A-Z]{2})?/)?(movie|tv)/(\d+))");
  return re;
}
// The year must close the text, so "Crash (Live) (1996)" gives the title "Crash (Live)".
const RE2& title_year_pattern() {
  static const RE2 re(R"(^(.+?)\s*\((\d{4})\)$)");
  return re;
}
// White space is required after the mark: "12. Alien" loses its number, while "3.10 to Yuma" stays
// whole.
const RE2& list_number_pattern() {
  static const RE2 re(R"(^\d{1,4}[.)]\s+)");
  return re;
}

std::string_view trim_all(std::string_view s) {
  return parser::unicode::trim_space(s);
}

// Counts the bytes that are not UTF-8 continuation bytes, so a two-byte "é" counts once. This
// holds for valid UTF-8, which parse_import() has checked by then.
size_t code_points(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// 0 stands for an unknown year. Text with anything but digits in it, a sign included, gives 0 too.
int64_t year_of(std::string_view s) {
  s = trim(s);
  if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return parse_int(s).value_or(0);
}

// One CSV record from `pos` on: fields separated by ",", quotes read
// loosely (a quote inside an unquoted field is text, a quoted field may
// hold line ends and doubled quotes). pos moves past the record's line end.
// None when a quoted field never closes: the rest can't be read.
std::optional<std::vector<std::string>> read_record(std::string_view text, size_t& pos) {
  std::vector<std::string> fields;
  std::string field;
  // in_quotes is true between the quotes; quoted stays set until the next comma, so that a later
  // quote in the same field is taken as text.
  bool quoted = false, in_quotes = false;
  size_t i = pos;
  for (;; ++i) {
    if (i >= text.size()) {
      if (in_quotes) {
        // Moving to the end makes the loop in parse_csv() stop after this record.
        pos = text.size();
        return std::nullopt;
      }
      break;
    }
    const char c = text[i];
    if (in_quotes) {
      if (c == '"') {
        // A doubled quote stands for one quote character, and the second is skipped so that it
        // doesn't close the field.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else {
        field += c;
      }
      continue;
    }
    if (c == ',') {
      fields.emplace_back(trim_all(field));
      field.clear();
      quoted = false;
      continue;
    }
    if (c == '\n') break;
    // A quote opens a quoted field only when nothing but white space came before it, so 5" disc
    // keeps its quote. The white space is dropped.
    if (c == '"' && !quoted && trim_all(field).empty()) {
      field.clear();
      quoted = in_quotes = true;
      continue;
    }
    field += c;
  }
  // The last field has no comma after it, so it is added here. A blank line therefore yields one
  // empty field, not an empty record.
  fields.emplace_back(trim_all(field));
  pos = i < text.size() ? i + 1 : text.size();
  return fields;
}

// A column the header lacks (-1) and a row that is too short both read as empty.
std::string field(const std::vector<std::string>& record, int col) {
  if (col < 0 || static_cast<size_t>(col) >= record.size()) return "";
  return record[static_cast<size_t>(col)];
}

// What IMDb's title type makes of a row: "tv", "movie", empty (left to the
// matching) or none (not a title a list holds).
std::optional<std::string> imdb_media_type(std::string_view type) {
  const std::string t = to_lower_ascii(trim(type));
  if (t.empty()) return std::string();
  for (std::string_view tv : {"tvseries", "tv series", "tvminiseries", "tv mini series"})
    if (t == tv) return std::string("tv");
  for (std::string_view skip :
       {"tvepisode", "tv episode", "videogame", "video game", "podcastseries", "podcastepisode"})
    if (t == skip) return std::nullopt;
  // Any other type counts as a movie, so "short" or "tvmovie" does as well.
  return std::string("movie");
}

Result<ParsedImport> parse_csv(std::string_view text, std::string format) {
  size_t pos = 0;
  auto header = read_record(text, pos);
  if (!header) return fail(invalid("The export's header can't be read"));
  const bool imdb = format == "imdb";
  const int c_const = column(*header, "Const"), c_title = column(*header, "Title"),
            c_type = column(*header, "Title Type"), c_name = column(*header, "Name"),
            c_year = column(*header, "Year");
  std::vector<Line> out;
  // The limit counts the rows kept, so skipped rows don't use it up.
  while (pos < text.size() && out.size() < kMostImportLines) {
    auto rec = read_record(text, pos);
    if (!rec) continue;
    Line l{.year = year_of(field(*rec, c_year))};
    if (imdb) {
      std::string id;
      const std::string c = field(*rec, c_const);
      if (!RE2::PartialMatch(c, imdb_id_pattern(), &id)) continue;
      const auto type = imdb_media_type(field(*rec, c_type));
      if (!type) continue;
      l.imdb_id = id;
      l.title = field(*rec, c_title);
      l.media_type = *type;
    } else {
      l.title = field(*rec, c_name);
      // Drops blank lines as well, since they have no name field.
      if (l.title.empty()) continue;
      l.media_type = "movie";
    }
    out.push_back(std::move(l));
  }
  if (out.empty()) return fail(invalid("The export names no titles"));
  // Rows past the last one read are left unread; the person is told.
  const bool unread = trim(text.substr(std::min(pos, text.size()))).size() > 0;
  return ParsedImport{.format = std::move(format), .lines = std::move(out), .unread = unread};
}

// Both "\r\n" and a lone "\r" become one "\n", the one line end that split() and read_record() are
// given to handle here.
std::string replace_line_ends(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

FoundTitle from_movie(const tmdb::MovieResult& m) {
  return {.media_type = "movie",
          .tmdb_id = m.id,
          .title = m.title,
          .date = m.release_date,
          .poster_path = m.poster_path};
}
FoundTitle from_show(const tmdb::TVResult& t) {
  return {.media_type = "tv",
          .tmdb_id = t.id,
          .title = t.name,
          .date = t.first_air_date,
          .poster_path = t.poster_path};
}

// Leaves imdb_id alone, so an entry found through its IMDb id keeps that id.
void take(Entry& e, const FoundTitle& f) {
  e.media_type = f.media_type;
  e.tmdb_id = f.tmdb_id;
  e.title = f.title;
  e.year = f.year();
  e.poster_path = f.poster_path;
}

}  // namespace

int column(const std::vector<std::string>& header, std::string_view name) {
  for (size_t i = 0; i < header.size(); ++i)
    if (iequals_ascii(trim_all(header[i]), name)) return static_cast<int>(i);
  return -1;
}

std::optional<std::vector<std::string>> csv_fields(std::string_view line) {
  size_t pos = 0;
  return read_record(line, pos);
}

std::optional<Line> parse_line(std::string_view raw) {
  std::string_view s = trim_all(raw);
  if (s.empty() || s.front() == '#') return std::nullopt;
  std::string text(s);
  // Done before the patterns are tried: "12) Alien (1979)" would otherwise end up with the number
  // in its title.
  RE2::Replace(&text, list_number_pattern(), "");
  Line l;
  std::string kind, digits;
  if (RE2::PartialMatch(text, tmdb_link_pattern(), &kind, &digits)) {
    const auto id = parse_int(digits);
    // A link whose number doesn't parse or is zero drops the line; it is not tried as a title.
    if (!id || *id <= 0) return std::nullopt;
    l.media_type = kind;
    l.tmdb_id = *id;
    return l;
  }
  if (std::string id; RE2::PartialMatch(text, imdb_id_pattern(), &id)) {
    l.imdb_id = id;
    return l;
  }
  if (std::string title, year; RE2::FullMatch(text, title_year_pattern(), &title, &year)) {
    l.title = std::string(trim_all(title));
    l.year = year_of(year);
    return l;
  }
  // Text this long is taken for prose. The check comes last, so a long line holding a link, an id
  // or a closing year is still read.
  if (code_points(text) > kMostTitleCodePoints) return std::nullopt;
  l.title = std::move(text);
  return l;
}

Result<ParsedImport> parse_import(std::string_view raw) {
  if (raw.size() > kMostImportBytes) return fail(invalid(std::string(kTooLarge)));
  if (!valid_utf8(raw)) return fail(invalid("The import isn't text (UTF-8)"));
  // A byte order mark would stick to the first column name, and a header starting with "Const"
  // would not be recognised.
  if (raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  const std::string text = parser::unicode::nfc(replace_line_ends(raw));
  const std::vector<std::string> lines = split(text, '\n');

  // The header need not come first; lines above it are passed over as long as it is among the
  // first 21.
  for (size_t i = 0; i < lines.size() && i < kHeaderLines; ++i) {
    const auto header = csv_fields(lines[i]);
    if (!header) continue;
    std::string format;
    if (column(*header, "Const") >= 0)
      format = "imdb";
    else if (column(*header, "Name") >= 0 && column(*header, "Year") >= 0 &&
             (column(*header, "Letterboxd URI") >= 0 || column(*header, "URL") >= 0))
      format = "letterboxd";
    if (format.empty()) continue;
    size_t offset = 0;
    // split() removed one "\n" per line, hence the 1. With lines of 4 and 0 bytes before the
    // header the offset is 5 + 1 = 6.
    for (size_t k = 0; k < i; ++k) offset += lines[k].size() + 1;
    // The records are read from the whole text and not from lines, because a quoted field may run
    // over several of them.
    return parse_csv(std::string_view(text).substr(offset), format);
  }

  ParsedImport out{.format = "lines"};
  for (const std::string& line : lines) {
    // At the limit the loop goes on past blank lines and "#" comments, so unread is set only when
    // another line would really have been read.
    const bool full = out.lines.size() >= kMostImportLines;
    auto l = parse_line(line);
    if (!l) continue;
    // A title past the most an import reads is not read; that there is
    // one is all the person is told.
    if (full) {
      out.unread = true;
      break;
    }
    out.lines.push_back(std::move(*l));
  }
  if (out.lines.empty())
    return fail(invalid(
        "The import names no titles: paste tt IDs, TMDB links or Title (Year) lines, or an IMDb "
        "or Letterboxd export"));
  return out;
}

// Keeps the search's order within each step: the exact year first, then one year either side. For
// 1979, results from 1986 and 1980 give the 1980 one, and 1986 alone gives none. Without a year
// the first result is taken.
std::optional<FoundTitle> best_year(const std::vector<FoundTitle>& titles, int64_t year) {
  if (titles.empty()) return std::nullopt;
  if (year == 0) return titles.front();
  for (const FoundTitle& t : titles)
    if (t.year() == year) return t;
  for (const FoundTitle& t : titles)
    if (t.year() == year - 1 || t.year() == year + 1) return t;
  return std::nullopt;
}

std::string Importer::name(const Params& p) const {
  if (p.format == "imdb") return "an IMDb export";
  if (p.format == "letterboxd") return "a Letterboxd export";
  return "your list";
}

Status Importer::validate(const Request& r) const {
  if (trim_all(r.params.text).empty())
    return fail(invalid("Paste the list, or choose an IMDb or Letterboxd export"));
  if (r.params.text.size() > kMostImportBytes) return fail(invalid(std::string(kTooLarge)));
  return ok();
}

Result<FetchResult> Importer::fetch(const Context& ctx, const Request& r) const {
  TRY(validate(r));
  ParsedImport parsed = TRY(parse_import(r.params.text));
  std::vector<Entry> entries = TRY(resolve(ctx, parsed.lines, r.media_type));
  // The limit is handed on after the lines were resolved, so a small limit doesn't reduce the
  // number of lookups.
  return FetchResult{.entries = finish(std::move(entries), r.media_type, r.limit),
                     .format = std::move(parsed.format),
                     .unread = parsed.unread};
}

Result<Importer::LibraryTitles> Importer::library_titles(const Context& ctx,
                                                         const std::vector<Line>& lines,
                                                         std::string_view media_type) const {
  LibraryTitles out;
  // Without a database the map stays empty and each line is left to the outside lookups.
  if (!q_) return out;
  std::vector<std::string> imdb;
  std::vector<int64_t> movies, shows;
  for (const Line& l : lines) {
    // The IMDb lookup covers movies, so it is left out for a list of shows. The keys are the bare
    // tt id here and "movie/603" or "tv/603" below, because a movie and a show can share a TMDB
    // number.
    if (!l.imdb_id.empty() && media_type != "tv") imdb.push_back(l.imdb_id);
    if (l.tmdb_id > 0 && l.media_type == "movie") movies.push_back(l.tmdb_id);
    if (l.tmdb_id > 0 && l.media_type == "tv") shows.push_back(l.tmdb_id);
  }
  if (!imdb.empty()) {
    const auto rows = TRY(q_->list_movies_by_imdb(ctx, imdb));
    for (const auto& r : rows) {
      if (!r.imdb_id) continue;
      out.emplace(*r.imdb_id, Entry{.media_type = "movie",
                                    .tmdb_id = r.tmdb_id,
                                    .imdb_id = *r.imdb_id,
                                    .title = r.title,
                                    .year = r.year.value_or(0),
                                    .poster_path = r.poster_path.value_or("")});
    }
  }
  if (!movies.empty()) {
    const auto rows = TRY(q_->list_movie_items_by_tmdb(ctx, movies));
    for (const auto& r : rows)
      out.emplace(fmt::format("movie/{}", r.tmdb_id),
                  Entry{.media_type = "movie",
                        .tmdb_id = r.tmdb_id,
                        .title = r.title,
                        .year = r.year.value_or(0),
                        .poster_path = r.poster_path.value_or("")});
  }
  if (!shows.empty()) {
    const auto rows = TRY(q_->list_show_items_by_tmdb(ctx, shows));
    for (const auto& r : rows)
      out.emplace(fmt::format("tv/{}", r.tmdb_id),
                  Entry{.media_type = "tv",
                        .tmdb_id = r.tmdb_id,
                        .title = r.title,
                        .year = r.year.value_or(0),
                        .poster_path = r.poster_path.value_or("")});
  }
  return out;
}

std::optional<FoundTitle> Importer::search(const Context& ctx, std::string_view hint,
                                           const Line& line) const {
  const std::string title = parser::unicode::nfc(line.title);
  std::vector<std::string_view> kinds;
  // Without a hint both kinds are searched, and a movie that fits wins before shows are tried.
  if (hint != "tv") kinds.push_back("movie");
  if (hint != "movie") kinds.push_back("tv");
  for (std::string_view kind : kinds) {
    std::vector<FoundTitle> found;
    if (kind == "movie") {
      auto got = tmdb_->search_movies(ctx, title, static_cast<int>(line.year));
      // A failed search is treated like one without a match, so the next kind still gets its turn.
      if (!got) continue;
      // The search with a year may miss a title listed one year off. The second, without the year,
      // lets best_year() find it; if that one fails, the empty result stands.
      if (got->empty() && line.year > 0) {
        auto again = tmdb_->search_movies(ctx, title, 0);
        if (again) got = std::move(again);
      }
      for (const auto& m : *got) found.push_back(from_movie(m));
    } else {
      // TMDB's first-air year would miss a show listed by a later season's year.
      auto got = tmdb_->search_tv(ctx, title, 0);
      if (!got) continue;
      for (const auto& t : *got) found.push_back(from_show(t));
    }
    if (auto best = best_year(found, line.year)) return best;
  }
  return std::nullopt;
}

Entry Importer::resolve_line(const Context& ctx, std::string_view media_type,
                             const LibraryTitles& lib, const Line& line) const {
  const std::string own_type(trim(line.media_type));
  Entry e{.media_type = !own_type.empty()    ? own_type
                        : media_type == "tv" ? "tv"
                                             : "movie",
          .imdb_id = line.imdb_id,
          .title = line.title,
          .year = line.year};
  // Unlike e.media_type, which falls back to movie, the hint may stay empty, and then the search
  // tries both kinds.
  const std::string hint = !own_type.empty() ? own_type : std::string(media_type);
  if (line.tmdb_id > 0) {
    e.tmdb_id = line.tmdb_id;
    if (auto it = lib.find(fmt::format("{}/{}", e.media_type, line.tmdb_id)); it != lib.end())
      return it->second;
    if (can_ask()) {
      auto s = tmdb_->summary(ctx, e.media_type, line.tmdb_id);
      if (s) {
        e.title = s->title;
        e.year = FoundTitle{.date = s->date}.year();
        e.poster_path = s->poster_path;
      } else if (s.error().is(tmdb::kErrNotFound)) {
        // TMDB doesn't know this id, so it is cleared. After other errors it is kept, since the id
        // may still be right.
        e.tmdb_id = 0;
      }
    }
    if (e.title.empty())
      e.title = fmt::format("TMDB {} {}", e.media_type == "tv" ? "show" : "movie", line.tmdb_id);
    return e;
  }
  if (!line.imdb_id.empty()) {
    if (auto it = lib.find(line.imdb_id); it != lib.end()) return it->second;
    if (find_) {
      auto found = find_->find(ctx, "imdb_id", line.imdb_id, hint);
      if (found && *found) take(e, **found);
    }
    // The id serves as the title when nothing was found, so the row can still be recognised.
    if (e.title.empty()) e.title = line.imdb_id;
    return e;
  }
  if (!line.title.empty() && can_ask()) {
    if (auto found = search(ctx, hint, line)) take(e, *found);
  }
  return e;
}

Result<std::vector<Entry>> Importer::resolve(const Context& ctx, const std::vector<Line>& all,
                                             std::string_view media_type) const {
  // Drops lines whose own type contradicts the list's. Lines without a type stay, because their
  // type is settled by the lookup.
  std::vector<Line> lines;
  for (const Line& l : all) {
    if (!l.media_type.empty() && media_type == "movie" && l.media_type != "movie") continue;
    if (!l.media_type.empty() && media_type == "tv" && l.media_type != "tv") continue;
    lines.push_back(l);
  }
  // Loaded before the workers start and only read by them, so it needs no lock.
  const LibraryTitles lib = TRY(library_titles(ctx, lines, media_type));
  // Sized up front: each worker writes its own slot, which needs no lock and keeps the order of
  // the lines however the lookups finish.
  std::vector<Entry> out(lines.size());
  std::atomic<size_t> next{0};
  {
    TaskSet tasks;
    const int workers = std::max(workers_, 1);
    for (int w = 0; w < workers; ++w)
      tasks.spawn([&] {
        for (;;) {
          if (ctx.done()) return;
          // Hands each index to one worker. The counter runs past the end once per worker, which
          // is how they stop.
          const size_t i = next.fetch_add(1);
          if (i >= lines.size()) return;
          out[i] = resolve_line(ctx, media_type, lib, lines[i]);
        }
      });
    tasks.join();
  }
  // Cancelled workers leave blank entries in out, so a cancelled context must become an error
  // before the result is returned.
  TRY(ctx.check());
  return out;
}

Result<std::vector<Entry>> Importer::refresh(const Context& ctx, std::vector<Entry> entries) const {
  if (!can_ask()) return fail(tmdb::kErrNoApiKey);
  for (Entry& e : entries) {
    if (e.tmdb_id <= 0) continue;
    auto s = tmdb_->summary(ctx, e.media_type, e.tmdb_id);
    if (!s) {
      // The loop gives up when the context is done or the key is refused, as further requests
      // would fail the same way. After other errors the entry keeps its old values and the next
      // one is tried.
      if (ctx.done()) return fail(ctx.err().value_or(std::move(s).error()));
      if (s.error().is(tmdb::kErrInvalidApiKey)) return fail(std::move(s).error());
      continue;
    }
    e.title = s->title;
    e.year = FoundTitle{.date = s->date}.year();
    e.poster_path = s->poster_path;
  }
  return entries;
}

}  // namespace vc::lists
