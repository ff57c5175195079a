#include "api/ai/ai_viewing.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "api/browse/browse_routes.h"
#include "api/frame/auth_guards.h"
#include "api/frame/viewer_link.h"
#include "api/integrations/requests_routes.h"
#include "base/text.h"
#include "catalogue/search_match.h"
#include "db/queries.h"
#include "integrations/requests.h"
#include "integrations/service.h"
#include "tmdb/client.h"

namespace vc::api {

AiViewing::AiViewing(const Context& root, std::string ffmpeg)
    : frames(std::chrono::minutes(15), 64), root_(root), ffmpeg_(std::move(ffmpeg)) {
  waiter_ = std::thread([this] {
    root_.context().wait();
    {
      std::lock_guard lock(jobs_mu_);
      closing_ = true;
    }
    jobs_.join();
    done_.close();
  });
}

AiViewing::AiViewing() : frames(std::chrono::minutes(15), 64), root_(Context::background()) {}

AiViewing::~AiViewing() {
  root_.cancel();
  if (waiter_.joinable()) waiter_.join();
  jobs_.join();
}

bool AiViewing::background(std::function<void(const Context&)> job) {
  std::lock_guard lock(jobs_mu_);
  if (closing_ || root_.context().done()) return false;
  jobs_.spawn([job = std::move(job), ctx = root_.context()] { job(ctx); });
  return true;
}

Status ai_ready(const Context& ctx, ai::Gateway& gateway, const AiAsker& who,
                std::string_view feature) {
  auto key = gateway.ready(ctx, {.id = who.user_id, .admin = who.admin}, feature);
  if (key) return ok();
  auto outcome = ai_outcome(key.error());
  if (!outcome) return fail(std::move(outcome).error());
  return ok();
}

std::string answer_language(std::string_view tag) {
  const std::string trimmed(trim(tag));
  if (trimmed.empty()) return "en";
  UErrorCode st = U_ZERO_ERROR;
  icu::Locale loc = icu::Locale::forLanguageTag(trimmed, st);
  if (U_FAILURE(st) || loc.isBogus()) return "en";
  st = U_ZERO_ERROR;
  loc.canonicalize(st);
  if (U_FAILURE(st)) return "en";
  std::string lang = loc.getLanguage();
  if (lang == "und" || (lang.empty() && !*loc.getScript() && !*loc.getCountry())) return "en";
  icu::Locale likely = loc;
  st = U_ZERO_ERROR;
  likely.addLikelySubtags(st);
  if (U_FAILURE(st)) likely = loc;
  if (lang.empty()) lang = likely.getLanguage();
  if (lang.empty() || lang == "und") return "en";
  if (lang == "pt") {
    std::string region = loc.getCountry();
    if (region.empty()) region = likely.getCountry();
    return region == "BR" ? "pt-BR" : "pt-PT";
  }
  if (lang == "zh") {
    std::string script = loc.getScript();
    if (script.empty()) script = likely.getScript();
    return "zh-" + (script.empty() ? std::string("Zzzz") : script);
  }
  return lang;
}

namespace {

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

void append(std::string& out, char32_t c) {
  char buf[4];
  int32_t len = 0;
  UBool bad = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(c), bad);
  if (!bad) out.append(buf, static_cast<size_t>(len));
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append(out, c);
  return out;
}

bool control_made_space(char32_t c) {
  return (c <= 0x1F && c != 0x0A) || c == 0x7F || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool space(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::u32string_view trim32(std::u32string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

size_t utf8_length(std::u32string_view s) {
  size_t n = 0;
  for (char32_t c : s) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

}  // namespace

std::string plain_text(std::string_view text, size_t n) {
  std::u32string all = decode(text);
  for (char32_t& c : all)
    if (control_made_space(c)) c = U' ';
  // Each line's white space collapsed; runs of empty lines kept as one.
  std::u32string joined;
  bool previous_empty = false, first = true;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(U'\n', start);
    if (end == std::u32string::npos) end = all.size();
    std::u32string line;
    bool in_space = false;
    for (char32_t c : std::u32string_view(all).substr(start, end - start)) {
      if (space(c)) {
        in_space = true;
        continue;
      }
      if (in_space && !line.empty()) line.push_back(U' ');
      in_space = false;
      line.push_back(c);
    }
    const bool empty = line.empty();
    if (!empty || !previous_empty || first) {
      if (!first) joined.push_back(U'\n');
      joined += line;
      first = false;
    }
    previous_empty = empty;
    start = end + 1;
  }
  std::u32string_view result = trim32(joined);
  if (result.size() <= n) return encode(result);
  std::u32string_view cut = result.substr(0, n);
  size_t last = std::u32string_view::npos;
  for (size_t i = cut.size(); i-- > 0;)
    if (space(cut[i])) {
      last = i;
      break;
    }
  if (last == std::u32string_view::npos || utf8_length(cut.substr(0, last)) * 2 <= utf8_length(cut))
    return encode(cut) + "…";
  std::u32string_view kept = cut.substr(0, last);
  while (!kept.empty() && (space(kept.back()) || u_ispunct(static_cast<UChar32>(kept.back()))))
    kept.remove_suffix(1);
  return encode(kept) + "…";
}

std::string first_words(std::string_view text, size_t n) {
  const std::u32string clean = decode(plain_text(text, 400));
  std::vector<std::u32string_view> words;
  const std::u32string_view all(clean);
  size_t i = 0;
  while (i < all.size()) {
    while (i < all.size() && space(all[i])) ++i;
    const size_t s = i;
    while (i < all.size() && !space(all[i])) ++i;
    if (i > s) words.push_back(all.substr(s, i - s));
  }
  std::string out;
  const size_t take = std::min(n, words.size());
  for (size_t k = 0; k < take; ++k) {
    if (k) out += ' ';
    out += encode(words[k]);
  }
  if (words.size() <= n) return out;
  while (!out.empty() && (out.back() == ',' || out.back() == ';' || out.back() == ':'))
    out.pop_back();
  return out + "…";
}

std::string fold_case(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  u.foldCase();
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string crew_names(std::string_view stored, std::string_view job) {
  std::vector<std::string> names;
  for (const people::CrewMember& m : crew(stored)) {
    if (m.job != job) continue;
    std::string n = plain_text(m.name, 100);
    if (n.empty() || std::find(names.begin(), names.end(), n) != names.end()) continue;
    names.push_back(std::move(n));
    if (names.size() == 4) break;
  }
  return join(names, ", ");
}

TitleRequester requests_for(const Context& ctx, integrations::RequestDesk& service,
                            const tmdb::Client* tmdb) {
  auto user = current_user(ctx);
  if (!user || !service.available()) return {};
  const access::Viewer viewer = viewer_param(ctx);
  if (const access::Limits* l = viewer.limits();
      l != nullptr && (l->movie_ratings.has_value() || l->show_ratings.has_value()))
    return {};
  if (tmdb == nullptr || tmdb->key().empty()) return {};
  TitleRequester out{
      .service = &service,
      .tmdb = tmdb,
      .person = {.id = user->id, .name = user->name, .admin = effective_admin(ctx, *user)}};
  if (service.seerr()) {
    const integrations::SeerrAccess a = service.seerr_access(ctx, out.person);
    out.movies = a.movies;
    out.shows = a.shows;
  } else {
    std::tie(out.movies, out.shows) = service.takes_requests();
  }
  if (!out.movies && !out.shows) return {};
  return out;
}

namespace {

struct Hit {
  Requestable r;
  bool exact = false;
  double pop = 0;
};

bool same_title(const std::string& folded, std::string_view a, std::string_view b) {
  using catalogue::Joiners;
  return catalogue::search_fold(a, Joiners::Gap) == folded ||
         catalogue::search_fold(b, Joiners::Gap) == folded;
}

constexpr size_t kLookUpRanks = 5;

}  // namespace

Result<std::optional<Requestable>> look_up_title(const Context& ctx, const db::RequestQueries& q,
                                                 const TitleRequester& r, std::string_view title,
                                                 int64_t year, std::string_view kind) {
  const std::string clean = plain_text(title, 200);
  if (clean.empty() || !r.any() || r.tmdb == nullptr) return std::nullopt;
  const std::string folded = catalogue::search_fold(clean, catalogue::Joiners::Gap);
  const int y = year > 0 ? static_cast<int>(year) : 0;
  std::vector<Hit> hits;
  if (r.movies && (kind.empty() || kind == "movie")) {
    const auto found = TRY(r.tmdb->search_movies(ctx, clean, y));
    for (size_t i = 0; i < found.size() && i < kLookUpRanks; ++i) {
      const tmdb::MovieResult& m = found[i];
      hits.push_back({.r = {.media_type = "movie",
                            .tmdb_id = m.id,
                            .title = m.title,
                            .year = integrations::year_of(m.release_date).value_or(0),
                            .overview = m.overview,
                            .poster_path = m.poster_path},
                      .exact = same_title(folded, m.title, m.original_title),
                      .pop = static_cast<double>(kLookUpRanks - i) + m.popularity});
    }
  }
  if (r.shows && (kind.empty() || kind == "show")) {
    const auto found = TRY(r.tmdb->search_tv(ctx, clean, y));
    for (size_t i = 0; i < found.size() && i < kLookUpRanks; ++i) {
      const tmdb::TVResult& t = found[i];
      hits.push_back({.r = {.media_type = "tv",
                            .tmdb_id = t.id,
                            .title = t.name,
                            .year = integrations::year_of(t.first_air_date).value_or(0),
                            .overview = t.overview,
                            .poster_path = t.poster_path},
                      .exact = same_title(folded, t.name, t.original_name),
                      .pop = static_cast<double>(kLookUpRanks - i) + t.popularity});
    }
  }
  if (hits.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < hits.size(); ++i) {
    const Hit &h = hits[i], &held = hits[best];
    if ((h.exact && !held.exact) || (h.exact == held.exact && h.pop > held.pop)) best = i;
  }
  Requestable one = std::move(hits[best].r);
  requestable_state(ctx, q, *r.service, r.person, one);
  std::vector<Requestable> kept;
  kept.push_back(std::move(one));
  kept = TRY(requestables_for_viewer(ctx, q, std::move(kept)));
  if (kept.empty()) return std::nullopt;
  return std::move(kept.front());
}

}  // namespace vc::api
