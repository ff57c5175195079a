// The one cleaning of text going to and coming from a model, and the
// comparisons of names the AI viewing features make.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vc::aiviewing {

// The text's code points (U+FFFD for each byte that is not UTF-8), and
// code points back as UTF-8.
std::u32string code_points(std::string_view text);
std::string utf8_text(std::u32string_view points);

// Text cleaned for a model or a page: control and bidirectional characters
// made spaces, white space collapsed in each line, one empty line at most
// between lines; longer than n characters, cut at a word past the half
// with "…".
std::string plain_text(std::string_view text, size_t n);

// The text cleaned (plain_text, 400) and cut to n words with "…".
std::string first_words(std::string_view text, size_t n);

// Text in its case-folded form (any script), for comparing names and words
// without regard to letter case.
std::string fold_case(std::string_view text);

// The first four names of a title's stored crew with that job, as plain
// text, each once, joined by ", "; empty when the crew cannot be read.
std::string crew_names(std::string_view stored, std::string_view job);

}  // namespace vc::aiviewing
