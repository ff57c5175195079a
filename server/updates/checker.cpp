/*
 * Turns a release list fetched over HTTP into one answer about updates. check() runs fetch(),
 * which follows redirects itself and hands the body to parse_list(), then compare(), which ranks
 * the releases by the number order() makes of each version and fills a fresh Status. The install
 * kind, settled once in the constructor, decides which asset a release must carry and which one is
 * offered as a download. Callers share last_: check() writes it and status() copies it under mu_,
 * while fetching and comparing happen outside that lock.
 */
#include "updates/checker.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/json.h"
#include "base/text.h"
#include "platform/os.h"

namespace vc::updates {
namespace {

constexpr std::string_view kArch = "amd64";

// Reads a run of at most `max_digits` decimal digits at the front of s.
std::optional<int64_t> digits(std::string_view& s, size_t max_digits = 9) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return {};
  // Leading zeros are allowed ("02" is 2), so skip them before the bound.
  size_t first = 0;
  while (first + 1 < n && s[first] == '0') ++first;
  // At most nine digits remain after this test, so the sum below cannot overflow. A run of zeros
  // keeps its last one and reads as 0. When the run is refused, s is left as it was.
  if (n - first > max_digits) return {};
  int64_t v = 0;
  for (size_t i = first; i < n; ++i) v = v * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return v;
}

struct Parsed {
  int64_t value = 0;
  bool stage = false;
};

// Reads major.minor.patch with an optional leading v and an optional lower-case stage; other
// trailing text makes the version unreadable. For example "1.2.3-beta.4" gives 10000000 + 200000 +
// 300 + 34 = 10200334.
std::optional<Parsed> parse_version(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  auto major = digits(v);
  if (!major || !v.starts_with('.')) return {};
  v.remove_prefix(1);
  auto minor = digits(v);
  if (!minor || !v.starts_with('.')) return {};
  v.remove_prefix(1);
  auto patch = digits(v);
  if (!patch) return {};
  // No stage counts as 99, above the highest stage value of 60 + 29 = 89, so 1.2.3 ranks over its
  // own release candidates.
  int64_t s = 99;
  bool stage = false;
  if (!v.empty()) {
    if (!v.starts_with('-')) return {};
    v.remove_prefix(1);
    int64_t base = 0;
    if (v.starts_with("alpha")) {
      v.remove_prefix(5);
    } else if (v.starts_with("beta")) {
      v.remove_prefix(4);
      base = 30;
    } else if (v.starts_with("rc")) {
      v.remove_prefix(2);
      base = 60;
    } else {
      return {};
    }
    if (v.starts_with('.')) v.remove_prefix(1);
    int64_t n = 0;
    if (!v.empty()) {
      auto d = digits(v);
      if (!d || !v.empty()) return {};
      n = *d;
    }
    // A larger number would run into the next stage: beta.30 would equal rc.0 at 60.
    if (n > 29) return {};
    s = base + n;
    stage = true;
  }
  // The limits stop one field from carrying into the next: patch and stage together reach at most
  // 99999, just under one minor step of 100000.
  if (*major > 209 || *minor > 99 || *patch > 999) return {};
  return Parsed{*major * 10000000 + *minor * 100000 + *patch * 100 + s, stage};
}

std::string host_of(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return "";
  return std::string(u->encoded_host_and_port());
}

std::string known_install(std::string_view install) {
  // A kind that cannot be this platform's (a Windows or macOS app on Linux)
  // is a plain binary, so no other platform's download is ever offered.
  if (install == "deb" || install == "rpm" || install == "docker") return std::string(install);
  if (install == "windows-app" && platform::kOSName == "windows") return std::string(install);
  if (install == "macos-app" && (platform::kOSName == "darwin" || platform::kOSName == "macos"))
    return std::string(install);
  return "binary";
}

// The asset a release must carry to be a candidate. Docker, binary and macOS app installs get an
// empty key, which compare() takes as no requirement.
std::string required_key(std::string_view install) {
  if (install == "deb" || install == "rpm" || install == "windows-app")
    return fmt::format("{}-{}", install, kArch);
  return "";
}

// The asset offered as a direct download, a separate question from required_key(): a deb install
// needs deb-amd64 on the list, yet gets an empty key here and so no link.
std::string download_key(std::string_view install) {
  if (install == "macos-app") return "macos";
  if (install == "windows-app") return fmt::format("windows-app-{}", kArch);
  if (install == "binary") return platform_key();
  return "";
}

Error unreadable(std::string_view host) {
  return Error(ErrorKind::Invalid, fmt::format("the release list at {} could not be read", host));
}

}  // namespace

// The pointer leads into this release's own assets, so it is valid only while they stay in place;
// null means no such key.
const Asset* Release::asset(std::string_view key) const {
  for (const auto& [k, a] : assets)
    if (k == key) return &a;
  return nullptr;
}

int64_t order(std::string_view version) {
  auto p = parse_version(version);
  return p ? p->value : 0;
}

bool has_stage(std::string_view version) {
  auto p = parse_version(version);
  return p && p->stage;
}

std::string platform_key() {
  return fmt::format("{}-{}", platform::kOSName, kArch);
}

// Ports are compared as written, so a host with :443 spelled out differs from the same host
// without it, even under https. An address that does not parse matches nothing.
bool same_site(std::string_view a, std::string_view b) {
  auto ua = boost::urls::parse_uri(a);
  auto ub = boost::urls::parse_uri(b);
  if (!ua || !ub || ua->encoded_host().empty()) return false;
  return to_lower_ascii(ua->scheme()) == to_lower_ascii(ub->scheme()) &&
         ua->encoded_host_and_port() == ub->encoded_host_and_port();
}

// One field of the wrong type refuses the whole list instead of dropping that entry. A missing
// "releases" key gives an empty list, while a null one is refused as not an array.
Result<std::vector<Release>> parse_list(std::string_view body) {
  const Error bad(ErrorKind::Invalid, "not a release list");
  auto v = json::parse(body);
  if (!v || !v->is_object()) return fail(bad);
  std::vector<Release> out;
  const auto* releases = v->get_object().if_contains("releases");
  if (!releases) return out;
  if (!releases->is_array()) return fail(bad);
  // Absent and null both leave the target as it was and count as fine; only a value of another
  // type returns false.
  auto text = [](const json::object& o, std::string_view key, std::string& into) {
    const auto* x = o.if_contains(key);
    if (!x || x->is_null()) return true;
    if (!x->is_string()) return false;
    into = std::string(x->get_string());
    return true;
  };
  for (const auto& r : releases->get_array()) {
    if (!r.is_object()) return fail(bad);
    const json::object& o = r.get_object();
    Release rel;
    if (!text(o, "version", rel.version) || !text(o, "date", rel.date) ||
        !text(o, "notes", rel.notes))
      return fail(bad);
    if (const auto* y = o.if_contains("yanked"); y && !y->is_null()) {
      if (!y->is_bool()) return fail(bad);
      rel.yanked = y->get_bool();
    }
    if (const auto* assets = o.if_contains("assets"); assets && !assets->is_null()) {
      if (!assets->is_object()) return fail(bad);
      for (const auto& [key, a] : assets->get_object()) {
        if (!a.is_object()) return fail(bad);
        Asset asset;
        if (!text(a.get_object(), "url", asset.url)) return fail(bad);
        if (const auto* size = a.get_object().if_contains("size"); size && !size->is_null()) {
          if (!size->is_int64() && !size->is_uint64()) return fail(bad);
          asset.size = size->to_number<int64_t>();
        }
        rel.assets.emplace_back(std::string(key), std::move(asset));
      }
    }
    out.push_back(std::move(rel));
  }
  return out;
}

namespace {

constexpr int kMaxListRedirects = 10;

// Where a redirect from `from` leads, when it leads to an http(s) address.
std::optional<std::string> web_target(const std::string& from, const std::string& location) {
  if (location.empty()) return std::nullopt;
  auto base = boost::urls::parse_uri(from);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return std::nullopt;
  boost::urls::url next;
  // Resolving against the current address lets a relative Location work: /b seen at /a/list leads
  // to /b on the same host.
  if (!boost::urls::resolve(*base, *ref, next)) return std::nullopt;
  const std::string scheme(next.scheme());
  if ((scheme != "http" && scheme != "https") || next.host().empty()) return std::nullopt;
  return std::string(next.buffer());
}

}  // namespace

// Members are set in the order the header declares them, so version_ is ready when the user agent
// is built from it. A clock passed in is held by reference and must outlive the Checker.
Checker::Checker(Options o)
    : url_(std::move(o.url)),
      version_(std::move(o.version)),
      install_(known_install(o.install)),
      clock_(o.clock ? *o.clock : system_clock()),
      client_(o.client ? std::move(o.client)
                       : std::make_shared<httpx::Client>(
                             httpx::ClientOptions{.timeout = std::chrono::seconds(10),
                                                  .max_body = kMaxListBytes,
                                                  .max_redirects = 10,
                                                  .user_agent = "VellumCast/" + version_})) {
  // Before the first check, status() can thus already give the version, install kind and source,
  // with no checked time.
  last_ = base();
}

Status Checker::base() const {
  Status s;
  s.current = version_;
  s.development = order(version_) == 0;
  s.install = install_;
  s.source = host_of(url_);
  return s;
}

Status Checker::status() const {
  std::lock_guard lock(mu_);
  return last_;
}

// Reads only its arguments and constant members, so it needs no lock. With no candidate, latest
// stays empty but checked is still set.
Status Checker::compare(const std::vector<Release>& releases, Time now) const {
  Status s = base();
  const bool own_stage = has_stage(version_);
  const std::string required = required_key(install_);
  const Release* chosen = nullptr;
  int64_t best = 0;
  for (const Release& r : releases) {
    const int64_t o = order(r.version);
    if (o == 0 || r.yanked || (has_stage(r.version) && !own_stage)) continue;
    // An asset on another site counts as missing, so an older release with a usable package can
    // win over a newer one without.
    if (!required.empty()) {
      const Asset* a = r.asset(required);
      if (!a || !same_site(a->url, url_)) continue;
    }
    // Strictly greater keeps the first of two releases with equal order.
    if (o > best) {
      best = o;
      chosen = &r;
    }
  }
  if (chosen) {
    std::string_view latest = chosen->version;
    if (latest.starts_with('v')) latest.remove_prefix(1);
    s.latest = std::string(latest);
    s.date = chosen->date;
    s.notes = chosen->notes;
    // A server newer than the whole list still gets latest filled in, with this flag false. The
    // download below does not depend on the flag.
    s.update_available = !s.development && order(version_) < best;
    const std::string key = download_key(install_);
    if (!key.empty()) {
      // The asset is held against the configured list address, not the one a redirect led to.
      if (const Asset* a = chosen->asset(key); a && same_site(a->url, url_))
        s.download = Download{a->url, a->size};
    }
  }
  s.checked = now.utc();
  return s;
}

Result<std::vector<Release>> Checker::fetch(const Context& ctx) const {
  const std::string host = host_of(url_);
  const Error unreachable = Error(kUnreachable);
  auto unreached = [&](std::optional<int> status) {
    std::string text = fmt::format("{} at {}", kUnreachable.message, host);
    if (status) text += fmt::format(" (HTTP {})", *status);
    return fail(Error(unreachable).with_message(std::move(text)));
  };
  // Redirects are followed here, ten at most and only to http(s): one the
  // check cannot follow fails it with its status, never reads as "no update".
  std::string url = url_;
  for (int hop = 0;; ++hop) {
    auto res = client_->send(
        ctx, {.url = url,
              .headers = {{"User-Agent", "VellumCast/" + version_}, {"Accept", "application/json"}},
              .max_body = kMaxListBytes,
              .max_redirects = 0});
    if (!res) {
      if (res.error().is(httpx::kErrTooLarge)) return fail(unreadable(host));
      return unreached(std::nullopt);
    }
    const int status = res->status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      // Without a usable target, control falls to the status test below, so a 302 to an ftp
      // address is reported as HTTP 302.
      if (std::optional<std::string> next = web_target(url, res->header("Location"))) {
        // hop counts the redirects already followed: at 10 they are used up, and the eleventh
        // fails without a status.
        if (hop >= kMaxListRedirects) return unreached(std::nullopt);
        url = std::move(*next);
        continue;
      }
    }
    if (status != 200) return unreached(status);
    auto list = parse_list(res->body);
    if (!list) return fail(unreadable(host));
    return list;
  }
}

Status Checker::check(const Context& ctx) {
  auto list = fetch(ctx);
  Status next;
  if (list) next = compare(*list, clock_.now());
  // Locking only now keeps status() from waiting on a slow fetch. When two checks overlap, the
  // last to get here decides what is kept.
  std::lock_guard lock(mu_);
  if (!list) {
    // The checked time stays that of the last check that worked.
    last_.error = list.error().message();
    return last_;
  }
  last_ = std::move(next);
  return last_;
}

}  // namespace vc::updates
