// What the title search knows about text: a person's search text parsed
// into a query (a LIKE pattern, folded words, a trailing year, full-text
// terms), the two full-text match expressions for the search tables, and
// the rank of one title against the query, 0 (best) to 5 (no match).
//
// Titles and queries are compared folded: lower case, accents and
// punctuation gone, so "Amélie" is "amelie"; a few marks people leave out
// when typing (the joiners) can also be closed up, so "spiderman" finds
// "Spider-Man".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vc::catalogue {

// What search_fold does with the joiners (- ' ’ . · * /).
enum class Joiners { Gap, Remove };

// Lower-case words separated by single spaces: decomposed, the combining
// accents U+0300–U+036F dropped, every run of other non-word characters a
// single gap.
std::string search_fold(std::string_view text, Joiners joiners);

// A Unicode letter, number or mark.
bool search_word_rune(char32_t c);
// The letters and numbers in a text (marks not counted).
size_t search_letters(std::string_view text);
// A typed release year (1800–2099 as four digits), else 0.
int64_t search_year(std::string_view word);

// A name's folded forms as views, wherever the text is kept; an empty
// form takes no part in ranking.
struct NameForms {
  std::string_view plain, joined, plain_bare, joined_bare;

  // 0 to 5 against the query's words and phrase; 5 for an empty phrase.
  int rank(const std::vector<std::string>& words, std::string_view phrase) const;
};

// The folded forms of one title; an empty form takes no part in ranking.
struct SearchName {
  std::string plain;        // joiners as gaps
  std::string joined;       // joiners removed; empty when the name has none
  std::string plain_bare;   // plain without a leading "the ", "a " or "an "
  std::string joined_bare;  // joined without it

  NameForms forms() const { return {plain, joined, plain_bare, joined_bare}; }
  // forms().rank.
  int rank(const std::vector<std::string>& words, std::string_view phrase) const;
};
SearchName fold_name(std::string_view name);
// The length in bytes of the leading "the ", "a " or "an " of a folded
// form, which its bare form leaves out; 0 when it has none.
size_t article_length(std::string_view form);

// One form against the query: 0 equal, 1 begins with the phrase, 2 the
// phrase begins a later word, 3 every word begins some word, 4 every word
// occurs somewhere, 5 no match.
int rank_form(std::string_view form, const std::vector<std::string>& words,
              std::string_view phrase);

struct TitleRank {
  int rank = 5;
  bool hit = false;  // rank below 5
};

// A title folded once for ranking against many queries; an empty title
// takes no part.
struct RankName {
  SearchName folded;
  std::string casefolded;  // for the exact match
  bool empty = true;
};
RankName rank_name(std::string_view name);

// One name of a title as one query sees it: its forms, whether there is a
// name at all, and whether its casefolded text is the query's raw text
// casefolded (the exact match).
struct QueryName {
  NameForms forms;
  bool empty = true;
  bool exact = false;
};

// Text case folded as the exact match compares it.
std::string search_casefold(std::string_view text);

// One parsed search text.
struct SearchQuery {
  std::string raw;                          // trimmed
  std::string legacy;                       // LIKE pattern: "%" raw without % and _ "%"
  std::vector<std::string> words;           // folded, joiners as gaps
  std::string phrase;                       // words joined by single spaces
  int64_t year = 0;                         // a year typed as the last word
  std::string yearless;                     // with a year: the words but the last
  std::vector<std::string> yearless_words;  // those words
  std::vector<std::string> index;           // tokens of 3+ letters or digits, as typed
  std::vector<std::string> scan;            // with no index term: every token

  // Every index term as a quoted FTS5 string, joined by AND.
  std::string index_match() const;
  // Per scan term, the term at a word start or right after one of the
  // follow marks, as quoted FTS5 strings joined by OR; terms joined by AND.
  std::string starts_match() const;
  // A title (with its original title, release year and whether the
  // database found the legacy pattern in either) against the query.
  TitleRank rank(std::string_view title, std::string_view original_title, int64_t title_year,
                 bool legacy_matched) const;
  // The same over names folded beforehand; raw_casefolded is
  // casefolded_raw(), worked out once per query.
  TitleRank rank(const RankName& title, const RankName& original_title, int64_t title_year,
                 bool legacy_matched, std::string_view raw_casefolded) const;
  // The same over names whose exact match is already told.
  TitleRank rank(const QueryName& title, const QueryName& original_title, int64_t title_year,
                 bool legacy_matched) const;
  std::string casefolded_raw() const;
  // Whether a name holds the LIKE pattern's text (ASCII letters in either
  // case), as the database tells it.
  bool legacy_in(std::string_view name) const;
};
SearchQuery parse_search(std::string_view text);

// Titles as hits tie on them: ASCII letters folded, a title before a
// longer one that begins with it; -1, 0 or 1.
int compare_hit_titles(std::string_view a, std::string_view b);

// Bits of the first one or two bytes of the words of a name's folded
// forms: enough to tell, without ranking, that a title cannot rank better
// than 2 or 4 against a query. Names combine with |.
struct WordStarts {
  uint64_t first = 0;    // the first word of each form
  uint64_t any = 0;      // every word of every form
  uint64_t lengths = 0;  // each form's length in bytes (63 for longer)
  WordStarts operator|(const WordStarts& o) const {
    return {.first = first | o.first, .any = any | o.any, .lengths = lengths | o.lengths};
  }
};
WordStarts word_starts(const RankName& name);
// A name's casefolded text hashed for a quick look at the exact match; 0
// only for an empty name.
uint32_t exact_hash(std::string_view casefolded);

// Bits of the bytes a text holds, ASCII letters folded (a letter's own
// bit; digits, other ASCII and other bytes share a few): a text can hold a
// term only when it has every bit the term's text_bytes has.
uint32_t text_bytes(std::string_view text);

// The least rank a title can have against one query, from its word starts
// and exact hashes alone: 0 (anything), 1 (no form is as long as the
// phrase), 2 (no form begins with the first word) or 4 (a word begins no
// word of any form, or the query has no words).
class RankFloor {
 public:
  RankFloor(const SearchQuery& query, std::string_view raw_casefolded);
  // In the header: a scan asks it of every title.
  int of(const WordStarts& starts, uint32_t exact_title, uint32_t exact_original) const {
    if (unbounded_) return 0;
    if (exact_ != 0 && (exact_title == exact_ || exact_original == exact_)) return 0;
    if (!by_words_) return 4;
    if ((starts.any & all_) != all_) return 4;
    if ((starts.first & first_) == 0) return 2;
    if ((starts.lengths & lengths_) == 0) return 1;
    return 0;
  }

 private:
  uint32_t exact_ = 0;
  bool by_words_ = false;
  bool unbounded_ = false;  // a query not made by parse_search: no floor
  uint64_t first_ = 0, all_ = 0, lengths_ = 0;
};

}  // namespace vc::catalogue
