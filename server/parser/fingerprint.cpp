/*
 * Builds a text that changes with the parser digest, utf8proc version or year.
 */
#include <fmt/format.h>
#include <utf8proc.h>

#include "parser/names.h"
#include "parser/parser.h"

namespace vc::parser {

std::string fingerprint() {
  return fmt::format("{} unicode {} year {}", VC_PARSER_DIGEST, utf8proc_version(), current_year());
}

}  // namespace vc::parser
