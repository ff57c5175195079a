// The "import" list source: a pasted list of titles, or an IMDb or
// Letterboxd CSV export, read into title lines (parse_import), each found in
// the libraries first and then on TMDB (resolve), and ranked as a list. The
// text is read only while a list is made or previewed and never stored; a
// stored import list is refreshed from its stored entries (refresh).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/browse_queries.h"
#include "lists/resolver.h"
#include "lists/source.h"
#include "tmdb/client.h"

namespace vc::lists {

inline constexpr size_t kMostImportBytes = size_t{1024} * 1024;
inline constexpr size_t kMostImportLines = 250;

// One title as an import names it.
struct Line {
  std::string imdb_id;
  int64_t tmdb_id = 0;     // from a TMDB link
  std::string media_type;  // "movie", "tv", or empty when the import doesn't say
  std::string title;
  int64_t year = 0;

  bool operator==(const Line&) const = default;
};

struct ParsedImport {
  std::string format;  // "imdb", "letterboxd" or "lines"
  std::vector<Line> lines;
  bool unread = false;  // the text goes on past the 250th title, unread
};

// The text's titles, at most 250 (the rest left unread, and said so); an
// InvalidError with the words shown.
Result<ParsedImport> parse_import(std::string_view text);
// One pasted line; none when it names no title.
std::optional<Line> parse_line(std::string_view line);
// One line read as a CSV record, fields trimmed; none when it can't be read.
std::optional<std::vector<std::string>> csv_fields(std::string_view line);
// The first field equal to name, ignoring case and surrounding spaces; -1 when none.
int column(const std::vector<std::string>& header, std::string_view name);
// The title chosen among TMDB's answers for a year: the first of that
// year, else the first one year off; any first one for year 0.
std::optional<FoundTitle> best_year(const std::vector<FoundTitle>& titles, int64_t year);

class Importer final : public Source {
 public:
  // All outlive the importer; any may be null (no library, no key, no resolver).
  Importer(const db::BrowseQueries* q, const tmdb::Client* tmdb, const Resolver* find,
           int workers = 4)
      : q_(q), tmdb_(tmdb), find_(find), workers_(workers) {}

  Result<FetchResult> fetch(const Context& ctx, const Request& request) const override;
  std::string kind() const override { return "import"; }
  std::string name(const Params& params) const override;
  Status validate(const Request& request) const override;

  // The lines' entries in their order, found or not; fails only for a
  // library query or an ended context.
  Result<std::vector<Entry>> resolve(const Context& ctx, const std::vector<Line>& lines,
                                     std::string_view media_type) const;
  // The stored entries with titles, years and posters read again from TMDB;
  // stops only for an ended context or a refused key.
  Result<std::vector<Entry>> refresh(const Context& ctx, std::vector<Entry> entries) const;

 private:
  using LibraryTitles = std::map<std::string, Entry, std::less<>>;
  Result<LibraryTitles> library_titles(const Context& ctx, const std::vector<Line>& lines,
                                       std::string_view media_type) const;
  Entry resolve_line(const Context& ctx, std::string_view media_type, const LibraryTitles& lib,
                     const Line& line) const;
  std::optional<FoundTitle> search(const Context& ctx, std::string_view hint,
                                   const Line& line) const;
  bool can_ask() const { return tmdb_ && !tmdb_->key().empty(); }

  const db::BrowseQueries* q_;
  const tmdb::Client* tmdb_;
  const Resolver* find_;
  int workers_;
};

}  // namespace vc::lists
