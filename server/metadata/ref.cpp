/*
 * Reads catalogue references from pasted text and from parsed file names into one form: source, id
 * and, for TMDB links, kind. parse_ref tries its patterns in a fixed order and passes numeric ids
 * through one size check. check_ref_kind later compares a reference's kind with the library's.
 */
#include "metadata/ref.h"

#include <re2/re2.h>

#include "base/text.h"
#include "metadata/no_match.h"

namespace vc::metadata {
namespace {

struct RefPatterns {
  RE2 tmdb_link{R"((?i)themoviedb\.org/(tv|movie)/(\d+))"};
  RE2 tmdb_id{R"((?i)^tmdb[\s:#-]*(\d+)$)"};
  // The slash after the host is already used up, so "/series/71256" must follow more path, as in
  // "/dereferrer/series/71256".
  RE2 tvdb_link{R"((?i)thetvdb\.com/\S*?(?:[?&]id=|/series/|/movies/)(\d+)\b)"};
  RE2 tvdb_named_link{R"((?i)thetvdb\.com/(?:series|movies)/[a-z])"};
  RE2 tvdb_id{R"((?i)^tvdb[\s:#-]*(\d+)$)"};
  RE2 imdb_id{R"((?i)\b(tt\d{6,10})\b)"};
};

// Compiled once, on first use, and shared by later calls.
const RefPatterns& patterns() {
  static const RefPatterns p;
  return p;
}

// Catalogue ids are numbers; digits past what a 64-bit number holds are a
// typing mistake, not an id.
Result<std::optional<Ref>> numeric(std::string source, const std::string& digits,
                                   std::string kind) {
  // Parsed only as a size check; the id keeps its digits as typed.
  if (!parse_int(digits))
    return fail(
        no_match("that ID has too many digits to be a TMDB or TheTVDB ID; check the number"));
  return Ref{std::move(source), digits, std::move(kind)};
}

}  // namespace

Result<std::optional<Ref>> parse_ref(std::string_view text) {
  const auto& p = patterns();
  // The bare id patterns are anchored at both ends, so outer blanks must go first.
  re2::StringPiece s(trim(text).data(), trim(text).size());
  std::string a, b;
  if (RE2::PartialMatch(s, p.tmdb_link, &a, &b)) return numeric("tmdb", b, to_lower_ascii(a));
  if (RE2::PartialMatch(s, p.tmdb_id, &a)) return numeric("tmdb", a, "");
  if (RE2::PartialMatch(s, p.tvdb_link, &a)) return numeric("tvdb", a, "");
  // Tried after the numeric link, so a named link that also carries "?id=5" still gives 5.
  if (RE2::PartialMatch(s, p.tvdb_named_link))
    return fail(no_match(
        "TheTVDB links with a name in them cannot be looked up. Enter the numeric ID from that "
        "page instead, like tvdb:71256"));
  if (RE2::PartialMatch(s, p.tvdb_id, &a)) return numeric("tvdb", a, "");
  if (RE2::PartialMatch(s, p.imdb_id, &a)) return Ref{"imdb", to_lower_ascii(a), ""};
  // Ordinary text is a success without a reference, not an error.
  return std::optional<Ref>{};
}

std::vector<Ref> name_refs(const parser::Guess& guess) {
  std::vector<Ref> out;
  if (guess.tmdb_id > 0) out.push_back({"tmdb", std::to_string(guess.tmdb_id), ""});
  if (!guess.imdb_id.empty()) out.push_back({"imdb", guess.imdb_id, ""});
  if (guess.tvdb_id > 0) out.push_back({"tvdb", std::to_string(guess.tvdb_id), ""});
  return out;
}

std::string_view library_kind(std::string_view library_type) {
  return library_type == "tv" ? "tv" : "movie";
}

Status check_ref_kind(std::string_view library_type, const Ref& r) {
  std::string_view kind = library_kind(library_type);
  // An empty kind fits any library; only TMDB links set one in parse_ref.
  if (r.kind.empty() || r.kind == kind) return ok();
  if (kind == "tv") return fail(no_match("that link is a TMDB movie; this is a TV library"));
  return fail(no_match("that link is a TMDB TV show; this is a movie library"));
}

}  // namespace vc::metadata
