// The HTTP client over libcurl. Each transfer runs on the caller's thread
// through a multi handle of its own, so the end of the caller's context can
// wake the transfer at once (curl_multi_wakeup is the one call libcurl allows
// from another thread) instead of waiting for the next progress tick.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/text.h"
#include "httpx/httpx.h"

namespace vc::httpx {

namespace {

// Idle connections live in the multi handle of a slot; reusing slots reuses
// connections.
constexpr size_t kMaxIdleSlots = 8;
constexpr int kPollMs = 1000;

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_global_init() {
  static GlobalInit once;
}

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

std::string op_name(std::string_view method) {
  std::string op = to_lower_ascii(method);
  if (!op.empty()) op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

// What one transfer collects while libcurl calls back.
struct Transfer {
  const ClientOptions* options = nullptr;
  io::Writer* out = nullptr;
  int64_t max_body = 0;
  int64_t received = 0;
  std::string body;
  std::vector<Header> headers;
  bool too_large = false;
  std::optional<Error> write_error;  // the writer's own failure
  std::optional<Error> hook_error;   // the connect hook's refusal
  bool got_status = false;           // a status line has arrived
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->received + static_cast<int64_t>(len) > t->max_body) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += static_cast<int64_t>(len);
  if (t->out != nullptr) {
    if (auto st = t->out->write(std::string_view(data, len)); !st) {
      t->write_error = std::move(st).error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->body.append(data, len);
  }
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  // A status line starts a new reply (an interim 100 or a redirect): only
  // the final reply's headers are kept.
  if (line.starts_with("HTTP/")) {
    t->got_status = true;
    t->headers.clear();
    return len;
  }
  line = trim(line);
  if (line.empty()) return len;
  if (line.front() == ' ' || line.front() == '\t') return len;  // obsolete folding
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.push_back(
      {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return len;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && t->options->connect_hook) {
    char text[INET6_ADDRSTRLEN] = {0};
    uint16_t port = 0;
    bool known = false;
    if (addr->family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      known = inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text) != nullptr;
      port = ntohs(sin->sin_port);
    } else if (addr->family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      known = inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text) != nullptr;
      port = ntohs(sin6->sin6_port);
    }
    if (!known) {
      t->hook_error =
          Error(ErrorKind::PermissionDenied, "connection to an unknown kind of address refused");
      return CURL_SOCKET_BAD;
    }
    if (auto st = t->options->connect_hook(text, port); !st) {
      t->hook_error = std::move(st).error();
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype, addr->protocol);
}

Error map_curl(CURLcode code, const char* errbuf) {
  std::string msg = (errbuf != nullptr && errbuf[0] != '\0')
                        ? std::string(errbuf)
                        : std::string(curl_easy_strerror(code));
  ErrorKind kind = ErrorKind::Unavailable;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::Timeout;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      kind = ErrorKind::Invalid;
      break;
    case CURLE_OUT_OF_MEMORY:
      kind = ErrorKind::Internal;
      break;
    default:
      break;  // refused, DNS, TLS, reset, too many redirects…
  }
  return Error(kind, std::move(msg));
}

Duration effective(const std::optional<Duration>& v, Duration fallback) {
  return v ? *v : fallback;
}

long to_ms(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return ms > 0x7fffffffL ? 0x7fffffffL : static_cast<long>(ms);
}

}  // namespace

// Idle slots remember the host they last reached, so a request to the same
// host gets a slot whose connection it can reuse and a bound per host holds.
struct Client::Pool {
  std::mutex mu;
  std::vector<std::pair<std::string, std::unique_ptr<Slot>>> idle;  // guarded by mu

  std::unique_ptr<Slot> take(const std::string& host) {
    std::lock_guard lock(mu);
    for (size_t i = idle.size(); i-- > 0;) {
      if (idle[i].first != host) continue;
      auto s = std::move(idle[i].second);
      idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
      return s;
    }
    if (!idle.empty()) {
      auto s = std::move(idle.back().second);
      idle.pop_back();
      return s;
    }
    return std::make_unique<Slot>();
  }
  void give_back(const std::string& host, std::unique_ptr<Slot> s, int per_host) {
    std::lock_guard lock(mu);
    if (per_host > 0) {
      int same = 0;
      for (const auto& [h, _] : idle) same += h == host ? 1 : 0;
      if (same >= per_host) return;
    }
    if (idle.size() < kMaxIdleSlots) idle.emplace_back(host, std::move(s));
  }
};

namespace {

struct Target {
  std::string host;  // as the address names it, without brackets
  uint16_t port = 0;
  bool named = false;  // a name rather than an IP literal
  std::string key() const { return fmt::format("{}:{}", host, port); }
};

Target target_of(std::string_view url) {
  Target t;
  auto u = boost::urls::parse_uri(url);
  if (!u) return t;
  t.host = u->host_type() == boost::urls::host_type::ipv6 ? std::string(u->host_address())
                                                          : std::string(u->host());
  t.named = u->host_type() == boost::urls::host_type::name;
  if (u->has_port()) {
    t.port = u->port_number();
  } else {
    t.port = to_lower_ascii(u->scheme()) == "https" ? 443 : 80;
  }
  return t;
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) return h.value;
  return {};
}

std::vector<std::string> Response::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (iequals_ascii(h.name, name)) out.push_back(h.value);
  return out;
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  ensure_global_init();
}

Client::~Client() = default;

Result<Response> Client::send(const Context& ctx, const Request& req) {
  if (options_.redirect_check) return perform_checked(ctx, req, nullptr);
  return perform(ctx, req, nullptr);
}

Result<Response> Client::send_to(const Context& ctx, const Request& req, io::Writer& out) {
  if (options_.redirect_check) return perform_checked(ctx, req, &out);
  return perform(ctx, req, &out);
}

namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of a reply read against the address it came from; empty when
// either cannot be read.
std::string resolve_location(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return {};
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return {};
  out.remove_fragment();
  return std::string(out.buffer());
}

void drop_header(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return iequals_ascii(h.name, name); });
}

}  // namespace

// Follows redirects one hop at a time so the check sees every hop before it
// is made. The whole chain shares the request's time limit.
Result<Response> Client::perform_checked(const Context& ctx, const Request& req, io::Writer* out) {
  const int limit = req.max_redirects.value_or(options_.max_redirects);
  const Duration total = req.timeout.value_or(options_.timeout);
  const auto started = std::chrono::steady_clock::now();
  Request hop = req;
  hop.max_redirects = 0;
  for (int made = 0;; ++made) {
    if (total > Duration::zero()) {
      auto left =
          total - std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - started);
      if (left <= Duration::zero())
        return fail(redact(url_error(op_name(hop.method), hop.url,
                                     Error(ErrorKind::Timeout, "the time limit ran out"))));
      hop.timeout = left;
    }
    auto res = TRY(perform(ctx, hop, out));
    if (limit <= 0 || !is_redirect(res.status)) return res;
    const std::string location = res.header("Location");
    if (location.empty()) return res;
    const std::string next = resolve_location(hop.url, location);
    auto refuse = [&](const Error& why) {
      return fail(redact(url_error(op_name(req.method), req.url, why)));
    };
    if (next.empty())
      return refuse(Error::invalid("the reply redirected to an unreadable address"));
    if (made >= limit)
      return refuse(Error::invalid(fmt::format("stopped after {} redirects", limit)));
    if (auto st = options_.redirect_check(req.url, next, made); !st) return refuse(st.error());

    const std::string method = to_upper_ascii(hop.method.empty() ? "GET" : hop.method);
    if ((res.status == 303 && method != "HEAD") ||
        ((res.status == 301 || res.status == 302) && method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
      drop_header(hop.headers, "Content-Type");
      drop_header(hop.headers, "Content-Length");
    }
    // Credentials a caller set stay with the peer they were meant for.
    if (target_of(next).key() != target_of(hop.url).key()) {
      drop_header(hop.headers, "Authorization");
      drop_header(hop.headers, "Cookie");
    }
    hop.url = next;
  }
}

Result<Response> Client::perform(const Context& ctx, const Request& req, io::Writer* out) {
  const std::string op = op_name(req.method);
  auto fail_with = [&](const Error& cause) { return fail(redact(url_error(op, req.url, cause))); };
  if (auto st = ctx.check(); !st) return fail_with(st.error());

  const Target target = target_of(req.url);
  // A name resolved by the caller's resolver is pinned for this transfer
  // (and its redirects to the same host): the connect hook then judges the
  // addresses the resolver chose.
  curl_slist* pinned = nullptr;
  if (options_.resolve && target.named && !target.host.empty()) {
    auto addrs = options_.resolve(ctx, target.host);
    if (!addrs) return fail_with(addrs.error());
    if (addrs->empty()) return fail_with(Error(ErrorKind::Unavailable, "no address"));
    std::string line = target.key() + ":";
    for (size_t i = 0; i < addrs->size(); ++i) {
      const std::string& a = (*addrs)[i];
      if (i > 0) line += ",";
      line += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    pinned = curl_slist_append(nullptr, line.c_str());
  }
  struct FreeList {
    curl_slist* l;
    ~FreeList() { curl_slist_free_all(l); }
  } free_pinned{pinned};

  std::unique_ptr<Slot> slot = pool_->take(target.key());
  if (slot->multi == nullptr || slot->easy == nullptr)
    return fail_with(Error::internal("could not start an HTTP transfer"));
  CURL* h = slot->easy;
  curl_easy_reset(h);

  Transfer t;
  t.options = &options_;
  t.out = out;
  t.max_body = std::max<int64_t>(0, req.max_body.value_or(options_.max_body));

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only plain and secure HTTP, also after a redirect: an outside peer must
  // not be able to send the server to file:// or other schemes.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_body));
  if (pinned != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, pinned);
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (options_.http2) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // An empty proxy name overrides the environment's proxy variables.
  if (options_.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (options_.fresh_connections) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (options_.idle_lifetime > Duration::zero())
    curl_easy_setopt(
        h, CURLOPT_MAXAGE_CONN,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(options_.idle_lifetime).count()));

  long timeout_ms = to_ms(effective(req.timeout, options_.timeout));
  if (auto dl = ctx.deadline()) {
    // The context's deadline ends the transfer through the wake-up below;
    // this only keeps libcurl's own clock in step with it.
    auto left = std::chrono::duration_cast<Duration>(*dl - std::chrono::steady_clock::now());
    long left_ms = std::max<long>(1, to_ms(left));
    if (timeout_ms == 0 || left_ms < timeout_ms) timeout_ms = left_ms + 1;
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   to_ms(effective(req.connect_timeout, options_.connect_timeout)));

  int redirects = req.max_redirects.value_or(options_.max_redirects);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(std::max(redirects, 0)));

  const std::string method = to_upper_ascii(req.method.empty() ? "GET" : req.method);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* list = nullptr;
  for (const auto& hd : req.headers) {
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    list = curl_slist_append(list, line.c_str());
  }
  // A body is sent at once rather than after a 100-continue round trip.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

  CURLM* m = slot->multi;
  curl_multi_add_handle(m, h);
  std::atomic<bool> woken{false};
  auto wake = ctx.on_done([m, &woken] {
    woken.store(true);
    curl_multi_wakeup(m);
  });

  CURLcode result = CURLE_OK;
  bool finished = false;
  bool canceled = false;
  bool headers_late = false;
  const auto started = std::chrono::steady_clock::now();
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (woken.load() || ctx.done()) {
      canceled = true;
      break;
    }
    int wait_ms = kPollMs;
    if (options_.header_timeout && !t.got_status) {
      auto left = *options_.header_timeout - (std::chrono::steady_clock::now() - started);
      if (left <= Duration::zero()) {
        headers_late = true;
        canceled = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long>(kPollMs, std::max<long>(1, to_ms(left))));
    }
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
  wake.reset();
  curl_multi_remove_handle(m, h);
  curl_slist_free_all(list);

  Response res;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* final_url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &final_url);
  if (final_url) res.url = final_url;
  // Drop the pointers into this frame before the handle goes back.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (canceled) {
    // A half-done exchange leaves its connection unusable; start afresh.
    slot.reset();
  } else {
    pool_->give_back(target.key(), std::move(slot), options_.idle_per_host);
  }

  if (headers_late) {
    auto secs = std::chrono::duration_cast<std::chrono::milliseconds>(*options_.header_timeout);
    return fail_with(
        Error(ErrorKind::Timeout, fmt::format("no answer's headers within {:.1f} s",
                                              static_cast<double>(secs.count()) / 1000.0)));
  }
  if (canceled) {
    Error cause = ctx.err().value_or(Error(kCanceled));
    return fail_with(cause);
  }
  if (t.hook_error) return fail_with(*t.hook_error);
  if (t.too_large || result == CURLE_FILESIZE_EXCEEDED) return fail_with(too_large(t.max_body));
  if (t.write_error) return fail_with(*t.write_error);
  if (result != CURLE_OK) return fail_with(map_curl(result, errbuf));

  res.status = static_cast<int>(status);
  res.headers = std::move(t.headers);
  res.body = std::move(t.body);
  return res;
}

}  // namespace vc::httpx
