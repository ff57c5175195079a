/*
 * Turns typed text into a SearchQuery and ranks names against it, from 0 for an equal name to 5
 * for no match. parse_search folds the text into words for ranking and keeps unfolded tokens for
 * the database, which index_match and starts_match write as full-text expressions. fold_name
 * brings names into the same folded shape, so ranking is byte comparison over up to four forms of
 * a name. word_starts reduces a name to bit masks, and RankFloor builds the query's masks with the
 * same helpers, so a change to those must suit both sides.
 */
#include "catalogue/search_match.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/text.h"
#include "db/search_queries.h"

namespace vc::catalogue {
namespace {

// Marks that can sit inside a word. search_fold drops them under Joiners::Remove, so "Spider-Man"
// gives "spiderman", where Joiners::Gap gives "spider man".
constexpr char32_t kJoiners[] = {U'-', U'\'', U'\u2019', U'.', U'\u00b7', U'*', U'/'};

// Two unit separators start every word of the search tables' words column;
// no title holds them.
constexpr std::string_view kWordStartMark = "\x1f\x1f";

// The marks after which a word can start inside a title, in the order the
// alternatives are written.
const std::vector<std::string>& follow_marks() {
  static const std::vector<std::string> marks = [] {
    std::vector<std::string> out;
    auto add_range = [&](char from, char to) {
      for (char c = from; c <= to; ++c) out.emplace_back(1, c);
    };
    // The four ranges take in ASCII punctuation and step over the digits and letters between them;
    // the space, 0x20, stays out.
    add_range('\x21', '\x2f');
    add_range('\x3a', '\x40');
    add_range('\x5b', '\x60');
    add_range('\x7b', '\x7e');
    for (const char* m : {"\u2019", "\u2018", "\u201c", "\u201d", "\u00b7", "\u2013", "\u2014",
                          "\u2026", "\u00a1", "\u00bf", "\u00ab", "\u00bb"})
      out.emplace_back(m);
    return out;
  }();
  return marks;
}

// The code points of UTF-8 text; an invalid byte reads as U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Stepping one byte on failure keeps the loop moving, so a run of bad bytes gives one U+FFFD
    // for each.
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    out.push_back(static_cast<char32_t>(cp));
    i += static_cast<size_t>(n);
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// utf8proc_map over the text with the given options; the text unchanged
// when utf8proc refuses it (invalid UTF-8).
std::string mapped(std::string_view s, int options) {
  utf8proc_uint8_t* dst = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                              static_cast<utf8proc_ssize_t>(s.size()), &dst,
                              static_cast<utf8proc_option_t>(options));
  // Takes ownership of the buffer utf8proc allocated before the error check, so it is freed on
  // both return paths.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(dst, &std::free);
  if (n < 0) return std::string(s);
  return std::string(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
}

bool has_non_ascii(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

bool is_joiner(char32_t c) {
  return std::find(std::begin(kJoiners), std::end(kJoiners), c) != std::end(kJoiners);
}

bool holds_joiner(std::string_view s) {
  for (char32_t c : code_points(s))
    if (is_joiner(c)) return true;
  return false;
}

bool letter_or_number(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

std::string_view trim_unicode(std::string_view s) {
  const std::vector<char32_t> cps = code_points(s);
  // lead and trail count bytes, because the cut is made in the source text. Encoding each space
  // again gives its length there, for example three bytes for U+2003.
  size_t lead = 0, first = 0;
  for (; first < cps.size() && is_unicode_space(cps[first]); ++first) {
    std::string b;
    append(b, cps[first]);
    lead += b.size();
  }
  if (first == cps.size()) return {};
  size_t trail = 0;
  for (size_t i = cps.size(); i > first && is_unicode_space(cps[i - 1]); --i) {
    std::string b;
    append(b, cps[i - 1]);
    trail += b.size();
  }
  return s.substr(lead, s.size() - lead - trail);
}

// Expects search_fold output, whose single inner spaces mean no empty word comes out.
std::vector<std::string> split_spaces(std::string_view folded) {
  std::vector<std::string> out;
  if (folded.empty()) return out;
  return split(folded, ' ');
}

// Empty when there is no article, which makes NameForms::rank skip the form. The result points
// into form, so fold_name copies it.
std::string_view without_article(std::string_view form) {
  const size_t n = article_length(form);
  return n == 0 ? std::string_view() : form.substr(n);
}

// Whether word occurs right after a space: " " + word, without making it.
bool after_space(std::string_view form, std::string_view word) {
  if (word.empty()) return form.find(' ') != std::string_view::npos;
  // Starts at 1 because a match at 0 has no byte before it to test, and moves on one byte at a
  // time so overlapping matches are seen.
  for (size_t at = form.find(word, 1); at != std::string_view::npos; at = form.find(word, at + 1))
    if (form[at - 1] == ' ') return true;
  return false;
}

bool has_word_start(std::string_view form, std::string_view word) {
  return form.starts_with(word) || after_space(form, word);
}

}  // namespace

// The length includes the space, so "the matrix" gives 4 while "theory" and a bare "the" give 0.
size_t article_length(std::string_view form) {
  for (std::string_view article : {"the ", "a ", "an "})
    if (form.starts_with(article)) return article.size();
  return 0;
}

// Combining marks count as part of a word here, so they do not split a token, though
// search_letters leaves them out of its count.
bool search_word_rune(char32_t c) {
  if (letter_or_number(c)) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

size_t search_letters(std::string_view text) {
  size_t n = 0;
  for (char32_t c : code_points(text))
    if (letter_or_number(c)) ++n;
  return n;
}

// Accepts 1800 to 2099 and returns 0 for anything else: "1979" gives 1979, "2100" gives 0. The
// digit check is what allows parse_int's result to be dereferenced.
int64_t search_year(std::string_view word) {
  if (word.size() != 4) return 0;
  const std::string_view century = word.substr(0, 2);
  if (century != "18" && century != "19" && century != "20") return 0;
  if (!std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
  return *parse_int(word);
}

std::string search_fold(std::string_view text, Joiners joiners) {
  // ASCII text has nothing to decompose and skips the call. Invalid UTF-8 comes back undecomposed,
  // so its precomposed letters keep their accents.
  const std::string decomposed =
      has_non_ascii(text) ? mapped(text, UTF8PROC_DECOMPOSE) : std::string(text);
  std::string out;
  out.reserve(decomposed.size());
  // A gap is only remembered here and written before the next word character, so the result has no
  // leading, trailing or double spaces.
  bool gap = false;
  for (char32_t c : code_points(decomposed)) {
    // Drops the accents that decomposition split off, so "Amélie" becomes "amelie". Marks outside
    // this range stay in the word.
    if (c >= 0x300 && c <= 0x36F) continue;
    // Must come before the word test, which would turn the joiner into a gap.
    if (joiners == Joiners::Remove && is_joiner(c)) continue;
    if (!search_word_rune(c)) {
      gap = true;
      continue;
    }
    // Final sigma becomes the ordinary one, which is also what a capital sigma lowers to, so all
    // three compare equal.
    if (c == U'\u03c2') c = U'\u03c3';
    if (gap && !out.empty()) out += ' ';
    gap = false;
    append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

SearchName fold_name(std::string_view name) {
  SearchName n;
  n.plain = search_fold(name, Joiners::Gap);
  n.plain_bare = std::string(without_article(n.plain));
  // Without a joiner the joined forms would equal the plain ones, so they stay empty and are not
  // ranked twice.
  if (holds_joiner(name)) {
    n.joined = search_fold(name, Joiners::Remove);
    n.joined_bare = std::string(without_article(n.joined));
  }
  return n;
}

int rank_form(std::string_view form, const std::vector<std::string>& words,
              std::string_view phrase) {
  // For "up": "up" is 0, "upgrade" 1, "pop up shop" 2 and "cupboard" 4. The phrase need not end at
  // a word's end. Rank 3 is for words that each start some word, in any order: "war star" against
  // "star wars".
  if (form == phrase) return 0;
  if (form.starts_with(phrase)) return 1;
  if (after_space(form, phrase)) return 2;
  // Missing words are looked for first, since a failed word-start test alone could not tell rank 4
  // from rank 5.
  for (const std::string& w : words)
    if (form.find(w) == std::string_view::npos) return 5;
  for (const std::string& w : words)
    if (!has_word_start(form, w)) return 4;
  return 3;
}

int NameForms::rank(const std::vector<std::string>& words, std::string_view phrase) const {
  // An empty phrase would otherwise count as the beginning of every form and give rank 1.
  if (phrase.empty()) return 5;
  // The best form wins, but all the words must be found within one form. "matrix" gets 0 for "The
  // Matrix" through the form without the article.
  int best = 5;
  for (std::string_view form : {plain, joined, plain_bare, joined_bare})
    if (!form.empty()) best = std::min(best, rank_form(form, words, phrase));
  return best;
}

int SearchName::rank(const std::vector<std::string>& words, std::string_view phrase) const {
  return forms().rank(words, phrase);
}

RankName rank_name(std::string_view name) {
  RankName r;
  if (name.empty()) return r;
  r.folded = fold_name(name);
  // Keeps punctuation and accents for the exact comparison, so a name such as "?!", which folds to
  // nothing, can still be matched.
  r.casefolded = mapped(name, UTF8PROC_CASEFOLD);
  r.empty = false;
  return r;
}

std::string search_casefold(std::string_view text) {
  return mapped(text, UTF8PROC_CASEFOLD);
}

std::string SearchQuery::casefolded_raw() const {
  return search_casefold(raw);
}

// Folds both names and the query text on each call; the overloads below take that work already
// done.
TitleRank SearchQuery::rank(std::string_view title, std::string_view original_title,
                            int64_t title_year, bool legacy_matched) const {
  return rank(rank_name(title), rank_name(original_title), title_year, legacy_matched,
              casefolded_raw());
}

TitleRank SearchQuery::rank(const RankName& title, const RankName& original_title,
                            int64_t title_year, bool legacy_matched,
                            std::string_view raw_casefolded) const {
  auto seen = [&](const RankName& n) {
    return QueryName{.forms = n.folded.forms(),
                     .empty = n.empty,
                     .exact = !n.empty && n.casefolded == raw_casefolded};
  };
  return rank(seen(title), seen(original_title), title_year, legacy_matched);
}

TitleRank SearchQuery::rank(const QueryName& title, const QueryName& original_title,
                            int64_t title_year, bool legacy_matched) const {
  int best = 5;
  // parse_search works the shorter list out once; a query made otherwise
  // gets it here.
  std::vector<std::string> made;
  const std::vector<std::string>* words_but_last = &yearless_words;
  if (year != 0 && !words.empty() && yearless_words.size() + 1 != words.size()) {
    made.assign(words.begin(), words.end() - 1);
    words_but_last = &made;
  }
  for (const QueryName* name : {&title, &original_title}) {
    if (name->empty) continue;
    int c = std::min(best, name->forms.rank(words, phrase));
    // The year may be left out of the match only when it is the title's own. "alien 1979" against
    // "Alien" of 1979 is 5 with all the words and 0 without the year.
    if (year != 0 && year == title_year)
      c = std::min(c, name->forms.rank(*words_but_last, yearless));
    // An exact match gives 0 even where the folded forms find nothing.
    best = name->exact ? 0 : c;
  }
  // A title the LIKE pattern matched stays a hit, in last place, when no form ranks it.
  if (best == 5 && legacy_matched) best = 4;
  return TitleRank{.rank = best, .hit = best != 5};
}

bool SearchQuery::legacy_in(std::string_view name) const {
  // The pattern is "%" text "%": a substring, ASCII letters folded.
  if (legacy.size() < 2) return false;
  // Takes off the two percent signs. If nothing is left, the empty text is found in every name.
  const std::string_view text = std::string_view(legacy).substr(1, legacy.size() - 2);
  if (text.size() > name.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t at = 0; at + text.size() <= name.size(); ++at) {
    size_t i = 0;
    while (i < text.size() && lower(name[at + i]) == lower(text[i])) ++i;
    if (i == text.size()) return true;
  }
  return false;
}

// All terms must match: "matrix reloaded" gives the two quoted terms joined by AND.
std::string SearchQuery::index_match() const {
  std::vector<std::string> quoted;
  for (const std::string& term : index) quoted.push_back(db::fts5_quote(term));
  return join(quoted, " AND ");
}

// One group for each short term, its alternatives joined by OR and the groups by AND, so every
// term must start a word somewhere.
std::string SearchQuery::starts_match() const {
  std::vector<std::string> groups;
  for (const std::string& term : scan) {
    std::vector<std::string> alternatives{db::fts5_quote(std::string(kWordStartMark) + term)};
    // Two separators and one letter, or one mark and two letters, make three characters, the same
    // minimum that parse_search sets for an index term. A one-letter term therefore gets the first
    // alternative only.
    if (search_letters(term) >= 2)
      for (const std::string& mark : follow_marks())
        alternatives.push_back(db::fts5_quote(mark + term));
    groups.push_back("(" + join(alternatives, " OR ") + ")");
  }
  return join(groups, " AND ");
}

int compare_hit_titles(std::string_view a, std::string_view b) {
  auto fold = [](char c) {
    // Compared as unsigned, bytes from 0x80 up sort after ASCII whether or not char is signed.
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
  };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = fold(a[i]);
    const unsigned char y = fold(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

namespace {

// The bit of a word's first two bytes (its one byte when that is all).
uint64_t start_bit(std::string_view word) {
  // Reads the first byte unchecked, so the word must not be empty.
  const auto b0 = static_cast<uint64_t>(static_cast<unsigned char>(word[0]));
  // The extra high bit keeps two-byte keys apart from one-byte keys.
  const uint64_t key =
      word.size() >= 2 ? (0x10000 | b0 << 8 | static_cast<unsigned char>(word[1])) : b0;
  // The shift leaves the top six bits, a position from 0 to 63. Different starts can share a bit,
  // so a set bit proves nothing, while a clear one rules the start out.
  return uint64_t{1} << ((key * 0x9E3779B97F4A7C15ULL) >> 58);
}

// Both bits a query word could look for in a word of a name.
uint64_t word_bits(std::string_view word) {
  // "matrix" sets the bits for "m" and "ma", so both the query word "m" and the longer "mat" find
  // theirs.
  return start_bit(word.substr(0, 1)) | (word.size() >= 2 ? start_bit(word) : 0);
}

// Lengths of 63 and more share the last bit.
uint64_t length_bit(size_t n) {
  return uint64_t{1} << std::min<size_t>(n, 63);
}

}  // namespace

// A mask of the kinds of byte in the text: bits 0 to 25 for letters in either case, 26 to 29 for
// digits, 30 for other ASCII and 31 for the rest. A substring's bits are a subset of the whole
// text's, so a bit missing from the text rules the substring out.
uint32_t text_bytes(std::string_view text) {
  uint32_t bits = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z')
      bits |= 1u << (c - 'a');
    else if (c >= 'A' && c <= 'Z')
      bits |= 1u << (c - 'A');
    else if (c >= '0' && c <= '9')
      bits |= 1u << (26 + (c - '0') % 4);
    else if (c < 0x80)
      bits |= 1u << 30;
    else
      bits |= 1u << 31;
  }
  return bits;
}

WordStarts word_starts(const RankName& name) {
  WordStarts out;
  if (name.empty) return out;
  const SearchName& f = name.folded;
  // These are the forms NameForms::rank tries and must stay the same set, or a name could rank
  // through a form the masks do not cover. Merging the forms can only make a mask too generous.
  for (const std::string* form : {&f.plain, &f.joined, &f.plain_bare, &f.joined_bare}) {
    if (!form->empty()) out.lengths |= length_bit(form->size());
    bool first = true;
    for (std::string_view rest = *form; !rest.empty();) {
      const size_t gap = rest.find(' ');
      const std::string_view word = rest.substr(0, gap);
      if (!word.empty()) {
        const uint64_t bits = word_bits(word);
        out.any |= bits;
        if (first) out.first |= bits;
      }
      first = false;
      rest = gap == std::string_view::npos ? std::string_view() : rest.substr(gap + 1);
    }
  }
  return out;
}

uint32_t exact_hash(std::string_view casefolded) {
  // Zero is kept for empty text; the final | 1 stops any other text from giving it. Different
  // hashes prove different texts, but equal hashes do not prove equal ones.
  if (casefolded.empty()) return 0;
  uint32_t h = 2166136261u;
  for (char c : casefolded) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h | 1;
}

RankFloor::RankFloor(const SearchQuery& query, std::string_view raw_casefolded)
    : exact_(exact_hash(raw_casefolded)), by_words_(!query.phrase.empty()) {
  const std::vector<std::string>& words = query.words;
  // The floor leans on the shape parse_search gives a query; any other
  // shape is ranked in full.
  unbounded_ =
      query.phrase != join(words, " ") ||
      std::any_of(words.begin(), words.end(), [](const std::string& w) { return w.empty(); });
  if (query.year != 0 && !words.empty()) {
    // The year must be the last word, as parse_search leaves it; a yearless phrase that disagrees
    // makes the query unbounded.
    const std::vector<std::string> but_last(words.begin(), words.end() - 1);
    unbounded_ = unbounded_ || query.yearless != join(but_last, " ");
  }
  // Past this point the phrase is not empty and equals the joined words, so words.front() exists
  // and start_bit gets no empty word.
  if (unbounded_ || !by_words_) return;
  // Ranks 0 and 1 need a form that begins with the first word, ranks 0 to
  // 3 every word (but a matching year) at the start of some word of one
  // form: what the bits can rule out.
  first_ = start_bit(words.front());
  // Leaves out the year, which a title need not hold. "alien 1979" asks only for the start of
  // "alien", and for a length of 10 or 5.
  const size_t n = query.year != 0 ? words.size() - 1 : words.size();
  for (size_t i = 0; i < n; ++i) all_ |= start_bit(words[i]);
  // Rank 0 but for the exact match needs a form equal to the phrase, or to
  // the phrase without its year.
  lengths_ = length_bit(query.phrase.size());
  if (query.year != 0 && !query.yearless.empty()) lengths_ |= length_bit(query.yearless.size());
}

SearchQuery parse_search(std::string_view text) {
  SearchQuery q;
  q.raw = std::string(trim_unicode(text));
  // The typed % and _ are removed so they cannot act as LIKE wildcards: "100%" becomes "%100%".
  q.legacy = "%";
  for (char c : q.raw)
    if (c != '%' && c != '_') q.legacy += c;
  q.legacy += '%';
  q.words = split_spaces(search_fold(q.raw, Joiners::Gap));
  q.phrase = join(q.words, " ");

  // Tokens break where the folded words do but keep their case and accents, as these go to the
  // database.
  std::vector<std::string> tokens;
  std::string token;
  for (char32_t c : code_points(q.raw)) {
    if (search_word_rune(c)) {
      append(token, c);
    } else if (!token.empty()) {
      tokens.push_back(std::move(token));
      token.clear();
    }
  }
  if (!token.empty()) tokens.push_back(std::move(token));

  size_t n = tokens.size();
  // A year needs a word before it, so "1984" alone is searched as a title. Equal counts ensure the
  // last token is the year's; they can differ, for instance when a lone combining accent makes a
  // token but folds to no word.
  if (q.words.size() >= 2 && tokens.size() == q.words.size()) {
    if (const int64_t y = search_year(q.words.back()); y != 0) {
      q.year = y;
      q.yearless_words.assign(q.words.begin(), q.words.end() - 1);
      q.yearless = join(q.yearless_words, " ");
      // Drops the year token from the database terms, since the title may not contain it.
      --n;
    }
  }
  // One long term is enough to use the index, and the short ones are then left to ranking: "up in
  // smoke" looks up "smoke" alone.
  for (size_t i = 0; i < n; ++i)
    if (search_letters(tokens[i]) >= 3) q.index.push_back(tokens[i]);
  // Filled only when index is empty, so a query never carries both kinds of term. Text with no
  // word characters leaves both empty.
  if (q.index.empty()) q.scan.assign(tokens.begin(), tokens.begin() + static_cast<ptrdiff_t>(n));
  return q;
}

}  // namespace vc::catalogue
