/*
 * Cleans a typed sort title and changes the server-wide article switch. Cleaning trims first and
 * then decodes the rest into code points, so the length and control character checks see only what
 * would be stored. The switch is changed in a fixed order: setting, memory, event.
 */
#include "api/frame/sort_title_edits.h"

#include "api/frame/problem.h"
#include "base/json.h"
#include "base/text.h"
#include "events/events.h"
#include "settings/store.h"
#include "sorting/sorting.h"

namespace vc::api {
namespace {

// The code points of valid UTF-8 text (the JSON decoder has checked it);
// a stray byte counts as one code point of its own value.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80           ? 1
                 : (b >> 5) == 0x6  ? 2
                 : (b >> 4) == 0xE  ? 3
                 : (b >> 3) == 0x1E ? 4
                                    : 1;
    // A sequence cut off by the end of the text falls back to one byte, which keeps s[i + k] below
    // in range.
    if (i + len > s.size()) len = 1;
    // The mask drops the length bits. For C3 A9, len is 2, C3 & 1F gives 3, and (3 << 6) | 29
    // gives E9.
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

// The byte length of the first code point of s.
size_t first_len(std::string_view s) {
  // Reads s[0], so s must not be empty; trim_unicode checks that before each call.
  const auto b = static_cast<unsigned char>(s[0]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  return std::min(len, s.size());
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    const size_t len = first_len(s);
    auto cps = code_points(s.substr(0, len));
    if (!is_unicode_space(cps[0])) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    auto cps = code_points(s.substr(start));
    // Stray continuation bytes can make the tail decode to several code points; trimming stops
    // there.
    if (cps.size() != 1 || !is_unicode_space(cps[0])) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

Result<std::string> clean_sort_title(std::string_view typed) {
  std::string_view text = trim_unicode(typed);
  auto cps = code_points(text);
  // Counts code points after trimming: 200 two-byte letters pass although they take 400 bytes.
  if (cps.size() > 200) return fail(problem(422, "A sort title can be 200 characters at most."));
  for (char32_t c : cps) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
      return fail(problem(422, "A sort title can't hold line breaks or other control characters."));
  }
  return std::string(text);
}

Status save_sort_skips_articles(const Context& ctx, bool skip, const settings::Store& store,
                                sorting::Articles* articles, events::Bus* bus) {
  if (sorting::skip(articles) == skip) return {};
  // A failed write returns here, leaving the switch as it was and sending no event.
  TRY(store.set(ctx, "sort.skip_articles", skip ? "1" : "0"));
  if (articles) articles->set(skip);
  // Sent last, so a listener that reads the switch finds the new value.
  if (bus) bus->publish(events::kLibraryChanged, json::object{{"libraryId", 0}});
  return {};
}

}  // namespace vc::api
