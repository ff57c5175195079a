/*
 * Talks to a network tuner over plain HTTP: checks the address given for it, reads its description
 * and channel lineup, and opens a channel's stream. Client::New reduces the address to a host and
 * base URL; describe() and lineup() fetch JSON through get_json_text() and accept the answer only
 * if the URLs in it point back to that same device. open() then builds the stream URL from the
 * stored host and a checked path. Requests go through a Transport that dials home network
 * addresses on two ports only; clients given none of their own share one.
 */
#include "tuner/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <regex>

#include "base/text.h"

namespace vc::tuner {

using namespace std::chrono_literals;

namespace {

// 2 MiB. A larger answer is reported as unsupported, not as missing.
constexpr int64_t kMaxControlBody = int64_t{2} << 20;
constexpr Duration kControlTimeout = 10s;
// Limits the extra look-up that compares a reported address with the client's host; it runs within
// the control timeout of the whole call.
constexpr Duration kLookupTimeout = 3s;
constexpr Duration kDialPerAddress = 5s;
// Also bounds the duplicate search in lineup(), which compares each number with those before it:
// about 500,000 comparisons at worst.
constexpr size_t kMaxLineup = 1000;

// "5" and "5.1" match; "5." and "-1" do not. The number becomes part of a URL path, so nothing but
// digits and one dot may pass. The static compiles the pattern once.
const std::regex& guide_number_pattern() {
  static const std::regex re("^[0-9]{1,5}(\\.[0-9]{1,5})?$");
  return re;
}
const std::regex& device_id_pattern() {
  static const std::regex re("^[0-9A-Fa-f]{8}$");
  return re;
}
const std::regex& device_auth_pattern() {
  static const std::regex re("^[A-Za-z0-9+/=._~-]{1,256}$");
  return re;
}

// An IP literal's address bytes, IPv4-mapped IPv6 read as IPv4.
struct Ip {
  bool v4 = false;
  // An IPv4 address fills the first 4 bytes and leaves the rest zero.
  unsigned char b[16] = {0};
  friend bool operator==(const Ip& a, const Ip& b) {
    return a.v4 == b.v4 && std::memcmp(a.b, b.b, a.v4 ? 4 : 16) == 0;
  }
};

// Answers none for a host name, which is how callers tell names from literals. Brackets are
// optional, so both the URL form and the bare form of an IPv6 address are read.
std::optional<Ip> parse_ip(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  Ip ip;
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.b, &a4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  // Ten zero bytes and two 0xff mark a mapped address, and the last four bytes are the IPv4 one.
  // Reading it as IPv4 makes lan() apply the IPv4 ranges and lets it equal the same address
  // written plainly.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(&a6, kMapped, 12) == 0) {
    ip.v4 = true;
    std::memcpy(ip.b, reinterpret_cast<const unsigned char*>(&a6) + 12, 4);
    return ip;
  }
  std::memcpy(ip.b, &a6, 16);
  return ip;
}

bool lan(const Ip& ip) {
  const unsigned char* b = ip.b;
  // The mask on the second byte takes 172.16 to 172.31: 20 & 0xf0 is 16 and passes, 32 & 0xf0 is
  // 32 and fails.
  if (ip.v4) {
    // Private ranges are neither loopback nor link-local.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Dropping the lowest bit takes first bytes fc and fd alike; fe, as in link-local fe80, fails.
  return (b[0] & 0xfe) == 0xfc;  // fc00::/7
}

bool is_ip_literal(std::string_view host) {
  return parse_ip(host).has_value();
}

// A host as a URL writes it: IPv6 in brackets.
std::string url_host(const std::string& host) {
  // Hosts are kept without a port, so a colon can only come from an IPv6 address.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// ---- JSON with case-blind keys ---------------------------------------------

// The value under key: the exact spelling first, then any spelling.
const boost::json::value* find_key(const boost::json::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
  // If several keys differ only in case, the first in the object's order wins.
  for (const auto& kv : o)
    if (iequals_ascii(kv.key(), key)) return &kv.value();
  return nullptr;
}

// A text member: absent or null leaves out empty; another type fails.
bool text_of(const boost::json::object& o, std::string_view key, std::string& out) {
  const auto* v = find_key(o, key);
  // The caller's value stays as it was, so a required member needs its own check afterwards, as
  // DeviceID gets from its pattern.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->as_string());
  return true;
}

// An integer member: 2.0 and "2" are no integers.
bool int_of(const boost::json::object& o, std::string_view key, int64_t& out) {
  const auto* v = find_key(o, key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->as_int64();
    return true;
  }
  // Boost.JSON keeps integers above INT64_MAX as unsigned. Capping them stops a huge number from
  // turning negative, and range checks still see it as too large.
  if (v->is_uint64()) {
    out = v->as_uint64() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                            : static_cast<int64_t>(v->as_uint64());
    return true;
  }
  return false;
}

// ---- The same device ----------------------------------------------------------

// The addresses the client's host resolves to, looked up at most once per
// call; none when the look-up fails or any address is not a LAN one.
class HostAddresses {
 public:
  // Keeps references, so the context, host and resolver must outlive this object.
  HostAddresses(const Context& ctx, const std::string& host, const httpx::Resolver& lookup)
      : ctx_(ctx), host_(host), lookup_(lookup) {}

  const std::vector<Ip>& get() {
    if (done_) return addresses_;
    // Set before the work, so a failed look-up is remembered too and not repeated for each channel
    // of a lineup.
    done_ = true;
    // A literal is taken without the LAN test: Client::New has already refused those outside it.
    if (auto literal = parse_ip(host_)) {
      addresses_.push_back(*literal);
      return addresses_;
    }
    CancelSource bounded(ctx_, kLookupTimeout);
    auto found = lookup_ ? lookup_(bounded.context(), host_)
                         : system_lookup(bounded.context(), host_, kLookupTimeout);
    if (!found) return addresses_;
    std::vector<Ip> out;
    for (const auto& a : *found) {
      auto ip = parse_ip(a);
      // One address outside the LAN discards them all: out is a separate list, so addresses_ is
      // still empty here.
      if (!ip || !lan(*ip)) return addresses_;
      out.push_back(*ip);
    }
    addresses_ = std::move(out);
    return addresses_;
  }

 private:
  const Context& ctx_;
  const std::string& host_;
  const httpx::Resolver& lookup_;
  bool done_ = false;
  std::vector<Ip> addresses_;
};

// Equal text needs no look-up. Otherwise only a LAN address literal can match, which covers a
// device reached by name that reports itself by address. A different name is refused even if it
// resolves to the same place.
bool same_host(std::string_view host, const std::string& own, HostAddresses& resolved) {
  if (iequals_ascii(host, own)) return true;
  auto ip = parse_ip(host);
  if (!ip || !lan(*ip)) return false;
  const auto& addrs = resolved.get();
  return std::find(addrs.begin(), addrs.end(), *ip) != addrs.end();
}

bool same_device(std::string_view url, uint16_t port, std::string_view path, const std::string& own,
                 HostAddresses& resolved) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return false;
  if (to_lower_ascii(u->scheme()) != "http") return false;
  // host_address() gives IPv6 without brackets, the form own is kept in. Other hosts stay encoded,
  // so an escaped spelling does not match.
  std::string host = u->host_type() == boost::urls::host_type::ipv6
                         ? std::string(u->host_address())
                         : std::string(u->encoded_host());
  if (host.empty() || !same_host(host, own, resolved)) return false;
  if (u->has_userinfo() || u->has_query() || u->has_fragment()) return false;
  // Compared as text: no port means 80, while "080" or a bare colon with no digits fails.
  std::string written = u->has_port() ? std::string(u->port()) : "80";
  if (written != std::to_string(port)) return false;
  // The encoded path must be the asked one: an escape where none is needed
  // never matches.
  std::string_view p = u->encoded_path();
  if (path == "/") return p.empty() || p == "/";
  return p == path;
}

// Reads the tuner's error header. A known leading code decides first, then phrases in the text, so
// "805 no signal" means busy tuners. Empty or unknown text gives none, and open() picks the
// fallback.
std::optional<StreamError> refusal_of(std::string text) {
  text = to_lower_ascii(trim(text));
  // Without a space, find() returns npos and the whole text is taken as the code.
  std::string_view first = std::string_view(text).substr(0, text.find(' '));
  if (first == "803" || first == "804" || first == "805") return StreamError::TunersBusy;
  if (first == "806") return StreamError::TunerUnavailable;
  if (first == "807") return StreamError::NoSignal;
  if (first == "811") return StreamError::ProtectedChannel;
  auto has = [&](std::string_view s) { return text.find(s) != std::string::npos; };
  if (has("all tuners")) return StreamError::TunersBusy;
  if (has("no signal") || has("no video data")) return StreamError::NoSignal;
  if (has("protected") || has("content protection") || has("drm"))
    return StreamError::ProtectedChannel;
  return std::nullopt;
}

std::mutex g_transport_mu;
std::shared_ptr<const Transport> g_transport;  // guarded by g_transport_mu

}  // namespace

// A host name answers false, since nothing is looked up here.
bool device_address(std::string_view ip) {
  auto parsed = parse_ip(ip);
  return parsed && lan(*parsed);
}

// Uses glibc's asynchronous look-up because plain getaddrinfo() can be given no time limit. The
// addresses come back in the resolver's order, without duplicates, and never as an empty list.
Result<std::vector<std::string>> system_lookup(const Context& ctx, const std::string& host,
                                               Duration timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo lists an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  gaicb request{};
  request.ar_name = host.c_str();
  request.ar_request = &hints;
  gaicb* list[] = {&request};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0)
    return fail(ErrorKind::Unavailable, fmt::format("look up {}: {}", host, gai_strerror(rc)));
  auto until = std::chrono::steady_clock::now() + timeout;
  // The earlier of the timeout and the context's deadline ends the wait.
  if (auto dl = ctx.deadline(); dl && *dl < until) until = *dl;
  int rc = EAI_INPROGRESS;
  // gai_suspend() does not watch the context, so the wait goes in steps of at most 100 ms with a
  // check between: 250 ms left gives 100, 100 and 50. Short steps also keep the nanoseconds below
  // one second, as timespec requires.
  while ((rc = gai_error(&request)) == EAI_INPROGRESS) {
    auto left = until - std::chrono::steady_clock::now();
    if (left <= Duration::zero() || ctx.done()) break;
    auto step = std::min<Duration>(left, 100ms);
    timespec ts{0, static_cast<long>(std::chrono::nanoseconds(step).count())};
    gai_suspend(list, 1, &ts);
  }
  if (rc == EAI_INPROGRESS) {
    // A look-up glibc can no longer cancel is waited for: the request's
    // memory is ours.
    if (gai_cancel(&request) == EAI_NOTCANCELED)
      while (gai_error(&request) == EAI_INPROGRESS) gai_suspend(list, 1, nullptr);
    // The answer may have arrived between the last check and the cancel, and would leak if not
    // freed.
    if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
    return fail(ErrorKind::Timeout, fmt::format("look up {}: no answer in time", host));
  }
  if (rc != 0)
    return fail(ErrorKind::Unavailable, fmt::format("look up {}: {}", host, gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = request.ar_result; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* src =
        a->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // The cast above only forms a pointer; it is not read before the family is known here.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (inet_ntop(a->ai_family, src, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  freeaddrinfo(request.ar_result);
  if (out.empty()) return fail(ErrorKind::Unavailable, fmt::format("look up {}: no address", host));
  return out;
}

std::shared_ptr<const Transport> make_transport(TransportOptions options) {
  httpx::Resolver resolve = options.resolve;
  if (!resolve)
    resolve = [](const Context& ctx, const std::string& host) {
      return system_lookup(ctx, host, kDialPerAddress);
    };
  httpx::ClientOptions o;
  o.timeout = Duration::zero();  // each request sets its own
  o.connect_timeout = kDialPerAddress;
  o.connect_timeout_per_address = kDialPerAddress;
  // A redirect could lead to another host, so none is followed. With a proxy, the connect hook
  // would judge the proxy's address and not the tuner's.
  o.max_redirects = 0;
  o.no_proxy = true;
  o.idle_per_host = 2;
  o.idle_lifetime = 30s;
  // open() sets no timeout of its own, as a stream may run for hours, so this bounds the wait for
  // its response head.
  o.header_timeout = 15s;
  o.max_header_bytes = 16384;
  o.user_agent = "VellumCast";
  // A name's addresses are all judged before any is dialled; the connect
  // hook below is the last guard and also judges IP literals.
  o.resolve = [resolve](const Context& ctx,
                        const std::string& host) -> Result<std::vector<std::string>> {
    auto addrs = TRY(resolve(ctx, host));
    if (addrs.empty()) return fail(ErrorKind::Unavailable, "no address");
    for (const auto& a : addrs)
      if (!device_address(a))
        return fail(ErrorKind::PermissionDenied,
                    fmt::format("{} resolves to {}, which is not on the home network", host, a));
    return addrs;
  };
  o.connect_hook = [](const std::string& address, uint16_t port) -> Status {
    // Port 80 serves the JSON and 5004 the streams.
    if (port != 80 && port != 5004)
      return fail(ErrorKind::PermissionDenied, fmt::format("port {} is not a tuner's", port));
    if (!device_address(address))
      return fail(ErrorKind::PermissionDenied,
                  fmt::format("{} is not on the home network", address));
    return ok();
  };
  o.connect_to = std::move(options.connect_to);
  auto t = std::make_shared<Transport>();
  t->http = std::make_shared<httpx::Client>(std::move(o));
  // The plain resolver, without the LAN check of o.resolve: HostAddresses does its own check and
  // treats a bad address as no match.
  t->lookup = [resolve](const Context& ctx, const std::string& host) { return resolve(ctx, host); };
  return t;
}

// Built on first use with the lock held, so callers arriving together get the same one.
std::shared_ptr<const Transport> package_transport() {
  std::lock_guard lock(g_transport_mu);
  if (!g_transport) g_transport = make_transport();
  return g_transport;
}

void set_package_transport(std::shared_ptr<const Transport> transport) {
  std::lock_guard lock(g_transport_mu);
  // Clients already made keep the transport they hold. Setting null makes the next
  // package_transport() call build a default one.
  g_transport = std::move(transport);
}

Result<Client> Client::New(std::string_view address, std::shared_ptr<const Transport> transport) {
  std::string text(address);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = boost::urls::parse_uri(text);
  if (!u) return fail(kErrAddress);
  if (to_lower_ascii(u->scheme()) != "http") return fail(kErrAddress);
  if (u->has_userinfo() || u->has_query() || u->has_fragment()) return fail(kErrAddress);
  // A bare "?" or "#" leaves nothing to read but still was written.
  if (text.find('?') != std::string::npos || text.find('#') != std::string::npos)
    return fail(kErrAddress);
  if (!u->encoded_path().empty() && u->encoded_path() != "/") return fail(kErrAddress);
  bool port_written = u->has_port();
  // Only 80 may be written, since open() adds the stream port itself.
  if (port_written && u->port() != "80") return fail(kErrAddress);
  std::string host;
  std::string written_host = std::string(u->encoded_host());
  if (u->host_type() == boost::urls::host_type::ipv6) {
    // Kept without brackets, so that it compares with parsed addresses; url_host() puts them back.
    host = std::string(u->host_address());
    written_host = "[" + host + "]";
  } else if (u->host_type() == boost::urls::host_type::ipvfuture) {
    return fail(kErrAddress);
  } else {
    host = written_host;
  }
  if (host.empty()) return fail(kErrAddress);
  // An escape, a zone id or a backslash could be read as different hosts by different code, so
  // none is accepted.
  if (written_host.find('%') != std::string::npos || text.find('\\') != std::string::npos ||
      host.find('%') != std::string::npos)
    return fail(kErrAddress);
  // Only literals can be judged now. A name passes and has its addresses checked when it is
  // resolved for a connection.
  if (is_ip_literal(host) && !device_address(host)) return fail(kErrAddress);
  Client c;
  c.host_ = to_lower_ascii(host);
  c.base_ = "http://" + url_host(c.host_) + (port_written ? ":80" : "");
  c.transport_ = transport ? std::move(transport) : package_transport();
  return c;
}

// Separates two failures for the caller: kErrNoResponse when the exchange failed, kErrUnsupported
// when something answered but not usably.
Result<std::string> Client::get_json_text(const Context& ctx, std::string_view path) const {
  httpx::Request req{.url = base_ + std::string(path)};
  req.timeout = kControlTimeout;
  req.max_body = kMaxControlBody;
  req.max_redirects = 0;
  auto res = transport_->http->send(ctx, req);
  if (!res) {
    // A body over the cap is an answer that does not fit; anything else
    // (the dial, a late or oversized head, the context) is no exchange.
    if (res.error().is(httpx::kErrTooLarge)) return fail(kErrUnsupported);
    return fail(kErrNoResponse);
  }
  // Redirects are not followed, so they end here as well.
  if (res->status != 200) return fail(kErrUnsupported);
  return std::move(res->body);
}

Result<std::pair<Device, Secret>> Client::describe(const Context& ctx) const {
  // One 10 s limit covers both the request and the host look-up that may follow it.
  CancelSource bounded(ctx, kControlTimeout);
  const Context& c = bounded.context();
  std::string body = TRY(get_json_text(c, "/discover.json"));
  auto v = json::parse(body);
  if (!v || !v->is_object()) return fail(kErrUnsupported);
  const auto& o = v->as_object();
  std::string id, name, model, firmware, base_url, lineup_url, auth;
  int64_t tuners = 0;
  // This fails only on a wrong type. A missing member stays empty or 0 and is judged by the checks
  // below: an absent TunerCount is 0 and fails the range.
  if (!text_of(o, "DeviceID", id) || !text_of(o, "FriendlyName", name) ||
      !text_of(o, "ModelNumber", model) || !text_of(o, "FirmwareVersion", firmware) ||
      !text_of(o, "BaseURL", base_url) || !text_of(o, "LineupURL", lineup_url) ||
      !text_of(o, "DeviceAuth", auth) || !int_of(o, "TunerCount", tuners))
    return fail(kErrUnsupported);
  if (!std::regex_match(id, device_id_pattern())) return fail(kErrUnsupported);
  static constexpr std::string_view kModels[] = {"HDHR", "HDFX", "HDVR", "HDTC"};
  // The model need only begin with one of these; an empty model fails.
  if (std::none_of(std::begin(kModels), std::end(kModels),
                   [&](std::string_view p) { return model.starts_with(p); }))
    return fail(kErrUnsupported);
  if (tuners < 1 || tuners > 32) return fail(kErrUnsupported);
  if (name.size() > 128 || model.size() > 64 || firmware.size() > 64) return fail(kErrUnsupported);
  // Shared by both URL checks, so they cost at most one look-up.
  HostAddresses resolved(c, host_, transport_->lookup);
  if (!same_device(base_url, 80, "/", host_, resolved)) return fail(kErrUnsupported);
  if (!same_device(lineup_url, 80, "/lineup.json", host_, resolved)) return fail(kErrUnsupported);
  // The id pattern allows either case; upper case gives one device one id.
  Device d{.id = to_upper_ascii(id),
           .name = std::move(name),
           .model = std::move(model),
           .firmware = std::move(firmware),
           .tuners = tuners};
  Secret secret;
  // A missing or malformed token does not fail the call: the secret keeps its default and the
  // device is still returned.
  if (std::regex_match(auth, device_auth_pattern())) secret = Secret(std::move(auth));
  return std::pair{std::move(d), std::move(secret)};
}

// Drops the secret, so a caller that only needs the device never holds it.
Result<Device> Client::discover(const Context& ctx) const {
  auto [device, secret] = TRY(describe(ctx));
  return device;
}

Result<std::pair<Device, Secret>> Client::guide_auth(const Context& ctx) const {
  return describe(ctx);
}

// All or nothing: one bad entry fails the whole lineup. Each failure is kErrLineup, even when the
// device did not answer.
Result<std::vector<Channel>> Client::lineup(const Context& ctx) const {
  CancelSource bounded(ctx, kControlTimeout);
  const Context& c = bounded.context();
  auto body = get_json_text(c, "/lineup.json");
  if (!body) return fail(kErrLineup);
  auto v = json::parse(*body);
  if (!v || !v->is_array()) return fail(kErrLineup);
  const auto& entries = v->as_array();
  if (entries.size() > kMaxLineup) return fail(kErrLineup);
  // One object for the whole list, so even 1000 channels cost at most one look-up.
  HostAddresses resolved(c, host_, transport_->lookup);
  std::vector<Channel> out;
  out.reserve(entries.size());
  std::vector<std::string> seen;
  for (const auto& e : entries) {
    if (!e.is_object()) return fail(kErrLineup);
    const auto& o = e.as_object();
    std::string number, name, url, tags;
    int64_t drm = 0;
    if (!text_of(o, "GuideNumber", number) || !text_of(o, "GuideName", name) ||
        !text_of(o, "URL", url) || !text_of(o, "Tags", tags) || !int_of(o, "DRM", drm))
      return fail(kErrLineup);
    if (!std::regex_match(number, guide_number_pattern())) return fail(kErrLineup);
    if (trim(name).empty() || name.size() > 200) return fail(kErrLineup);
    // The number is also the channel's key and must be unique. It is compared as text, so "5.1"
    // and "5.10" are two channels.
    if (std::find(seen.begin(), seen.end(), number) != seen.end()) return fail(kErrLineup);
    seen.push_back(number);
    std::string path = "/auto/v" + number;
    // Channel 5.1 must point to port 5004 and /auto/v5.1 on this device. Only the path is kept,
    // not the reported URL.
    if (!same_device(url, 5004, path, host_, resolved)) return fail(kErrLineup);
    bool protected_channel = drm != 0;
    // Either sign is enough: a DRM value other than 0, or a tag such as " DRM" once trimmed and
    // lower-cased.
    for (const auto& tag : split(tags, ','))
      if (to_lower_ascii(trim(tag)) == "drm") protected_channel = true;
    out.push_back({.key = number,
                   .number = number,
                   .name = std::move(name),
                   .path = std::move(path),
                   .copy_protected = protected_channel});
  }
  return out;
}

// The path comes from the caller, so it is checked again: after the 7 characters of "/auto/v" only
// a guide number may follow.
Result<std::unique_ptr<io::Reader>> Client::open(const Context& ctx, std::string_view path) const {
  if (!path.starts_with("/auto/v") ||
      !std::regex_match(std::string(path.substr(7)), guide_number_pattern()))
    return fail(kErrLineup);
  // Neither a timeout nor a body limit is set, unlike in get_json_text(), since a live stream has
  // no set length.
  httpx::Request req{.url = "http://" + url_host(host_) + ":5004" + std::string(path)};
  auto stream = transport_->http->open(ctx, req);
  if (!stream) return fail(stream_error(StreamError::TunerUnavailable));
  // The open stream becomes the caller's to own, with its body still unread.
  if ((*stream)->status() == 200) return std::unique_ptr<io::Reader>(std::move(*stream));
  // For any other status the header tells why; without a reason known to refusal_of() the tuner
  // counts as unavailable.
  auto kind = refusal_of((*stream)->header("X-HDHomeRun-Error"));
  return fail(stream_error(kind.value_or(StreamError::TunerUnavailable)));
}

}  // namespace vc::tuner
