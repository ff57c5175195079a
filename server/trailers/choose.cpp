/*
 * Picks the few trailers worth storing from TMDB's video list and reads the stored text back.
 * choose() filters with kept(), sorts pointers into the caller's span with better(), then copies
 * out distinct keys up to the limit. encode() and decode() convert that result to and from JSON,
 * and decode() checks the keys once more.
 */
#include "trailers/choose.h"

#include <algorithm>
#include <tuple>

#include "base/json.h"
#include "base/text.h"

namespace vc::trailers {
namespace {

bool kept(const tmdb::Video& v) {
  return iequals_ascii(v.site, "YouTube") && valid_key(v.key) &&
         (v.type == "Trailer" || v.type == "Teaser") && (v.language.empty() || v.language == "en");
}

// Smaller sorts first.
auto order_key(const tmdb::Video& v) {
  // False sorts before true, hence the negations: an official teaser (false, true, ...) beats an
  // unofficial trailer (true, false, ...).
  return std::make_tuple(!v.official, v.type != "Trailer", v.language != "en", -v.size);
}

bool better(const tmdb::Video* a, const tmdb::Video* b) {
  const auto ka = order_key(*a);
  const auto kb = order_key(*b);
  if (ka != kb) return ka < kb;
  // Later first; RFC 3339 text of one form compares in time order.
  return a->published_at > b->published_at;
}

}  // namespace

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

std::vector<Trailer> choose(std::span<const tmdb::Video> videos) {
  std::vector<const tmdb::Video*> candidates;
  for (const auto& v : videos)
    if (kept(v)) candidates.push_back(&v);
  std::stable_sort(candidates.begin(), candidates.end(), better);

  std::vector<Trailer> out;
  for (const tmdb::Video* v : candidates) {
    if (out.size() == kMaxTrailers) break;
    // Runs after the sort, so a repeated key keeps its best-ranked entry.
    if (std::any_of(out.begin(), out.end(), [&](const Trailer& t) { return t.key == v->key; }))
      continue;
    std::string name(trim(v->name));
    if (name.empty()) name = v->type;
    out.push_back({v->key, std::move(name), v->type});
  }
  return out;
}

std::string encode(std::span<const Trailer> trailers) {
  json::array list;
  for (const auto& t : trailers) list.push_back(json::to_value(t));
  return json::serialize(list);
}

std::vector<Trailer> decode(std::string_view stored) {
  auto list = json::decode<std::vector<Trailer>>(stored);
  if (!list) return {};
  std::erase_if(*list, [](const Trailer& t) { return !valid_key(t.key); });
  return std::move(*list);
}

}  // namespace vc::trailers
