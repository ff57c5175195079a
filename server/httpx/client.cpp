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
// How far past a context's deadline libcurl's own timer is set.
constexpr long kBackstopMs = 20;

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
  CURL* easy = nullptr;
  io::Writer* out = nullptr;
  int64_t max_body = 0;
  int64_t received = 0;
  std::string body;
  std::vector<Header> headers;
  bool too_large = false;
  std::optional<Error> write_error;  // the writer's own failure
  std::optional<Error> hook_error;   // the connect hook's refusal
  bool got_status = false;           // a status line has arrived
  // The head's bound and what has arrived of it.
  int64_t max_header_bytes = 0;
  int64_t header_bytes = 0;
  bool headers_too_large = false;
  // A pulled reply: the one chunk held for the reader, whether libcurl was
  // told to hold the next one, and whether the final head is complete.
  bool pull = false;
  std::string chunk;
  size_t chunk_at = 0;
  bool paused = false;
  bool head_done = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->pull) {
    // One chunk ahead of the reader at most: the rest waits in libcurl,
    // which stops reading the socket while paused.
    if (t->chunk_at < t->chunk.size()) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->chunk.assign(data, len);
    t->chunk_at = 0;
    return len;
  }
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
  t->header_bytes += static_cast<int64_t>(len);
  if (t->max_header_bytes > 0 && t->header_bytes > t->max_header_bytes) {
    t->headers_too_large = true;
    return 0;  // aborts the transfer
  }
  // A status line starts a new reply (an interim 100 or a redirect): only
  // the final reply's headers are kept.
  if (line.starts_with("HTTP/")) {
    t->got_status = true;
    t->headers.clear();
    t->header_bytes = static_cast<int64_t>(len);
    return len;
  }
  line = trim(line);
  if (line.empty()) {
    // The end of a head; an interim 1xx head is followed by another.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->head_done = true;
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') return len;  // obsolete folding
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->headers.push_back(
      {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return len;
}

// Points addr at another numeric address and port; false when the address
// does not read.
bool redirect_to(struct curl_sockaddr* addr, const Peer& to) {
  sockaddr_in sin{};
  sockaddr_in6 sin6{};
  if (inet_pton(AF_INET, to.address.c_str(), &sin.sin_addr) == 1) {
    sin.sin_family = AF_INET;
    sin.sin_port = htons(to.port);
    addr->family = AF_INET;
    addr->addrlen = sizeof sin;
    std::memcpy(&addr->addr, &sin, sizeof sin);
    return true;
  }
  if (inet_pton(AF_INET6, to.address.c_str(), &sin6.sin6_addr) == 1) {
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(to.port);
    addr->family = AF_INET6;
    addr->addrlen = sizeof sin6;
    std::memcpy(&addr->addr, &sin6, sizeof sin6);
    return true;
  }
  return false;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && (t->options->connect_hook || t->options->connect_to)) {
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
    if (t->options->connect_hook) {
      if (auto st = t->options->connect_hook(text, port); !st) {
        t->hook_error = std::move(st).error();
        return CURL_SOCKET_BAD;
      }
    }
    if (t->options->connect_to) {
      if (auto to = t->options->connect_to(text, port); to && !redirect_to(addr, *to)) {
        t->hook_error = Error(ErrorKind::Invalid, "connection redirected to an unreadable address");
        return CURL_SOCKET_BAD;
      }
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
  if (options_.before_request) TRY(options_.before_request(ctx));
  if (options_.redirect_check) return perform_checked(ctx, req, nullptr);
  return perform(ctx, req, nullptr);
}

Result<Response> Client::send_to(const Context& ctx, const Request& req, io::Writer& out) {
  if (options_.before_request) TRY(options_.before_request(ctx));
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

namespace {

// One exchange's libcurl state. libcurl keeps pointers into it (the
// transfer record, the error buffer, the lists), so it stays at one address
// until the handle leaves its multi handle.
struct Exchange {
  std::string op;
  std::string url;
  Target target;
  std::unique_ptr<Slot> slot;
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* pinned = nullptr;
  curl_slist* header_list = nullptr;
  std::atomic<bool> woken{false};
  Context::Callback wake;
  std::chrono::steady_clock::time_point started;
  bool attached = false;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    wake.reset();
    detach();
    curl_slist_free_all(header_list);
    curl_slist_free_all(pinned);
  }

  void detach() {
    if (!attached) return;
    curl_multi_remove_handle(slot->multi, slot->easy);
    curl_easy_setopt(slot->easy, CURLOPT_ERRORBUFFER, nullptr);
    attached = false;
  }

  Error failure(const Error& cause) const { return redact(url_error(op, url, cause)); }
};

// What one turn of the transfer loop found.
enum class Turn { Running, Finished, Canceled, HeadersLate, Failed };

// Sets the exchange up for the request: the address pinned by the resolver,
// the handle's options, the header list, and the wake-up on the context's
// end. The transfer starts on the first perform.
Status prepare(const Context& ctx, const ClientOptions& options, const Request& req,
               io::Writer* out, bool pull, Exchange& x, std::unique_ptr<Slot> slot) {
  x.op = op_name(req.method);
  x.url = req.url;
  x.target = target_of(req.url);
  // A name resolved by the caller's resolver is pinned for this transfer
  // (and its redirects to the same host): the connect hook then judges the
  // addresses the resolver chose.
  size_t addresses = 1;
  if (options.resolve && x.target.named && !x.target.host.empty()) {
    auto addrs = options.resolve(ctx, x.target.host);
    if (!addrs) return fail(x.failure(addrs.error()));
    if (addrs->empty()) return fail(x.failure(Error(ErrorKind::Unavailable, "no address")));
    addresses = addrs->size();
    std::string line = x.target.key() + ":";
    for (size_t i = 0; i < addrs->size(); ++i) {
      const std::string& a = (*addrs)[i];
      if (i > 0) line += ",";
      line += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    x.pinned = curl_slist_append(nullptr, line.c_str());
  }

  x.slot = std::move(slot);
  if (x.slot->multi == nullptr || x.slot->easy == nullptr)
    return fail(x.failure(Error::internal("could not start an HTTP transfer")));
  CURL* h = x.slot->easy;
  curl_easy_reset(h);

  Transfer& t = x.t;
  t.options = &options;
  t.easy = h;
  t.out = out;
  t.pull = pull;
  t.max_header_bytes = options.max_header_bytes;
  t.max_body = std::max<int64_t>(0, req.max_body.value_or(options.max_body));

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only plain and secure HTTP, also after a redirect: an outside peer must
  // not be able to send the server to file:// or other schemes.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.c_str());
  // A pulled body is handed over as it comes off the wire.
  if (!pull) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  if (!pull) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.max_body));
  if (x.pinned != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, x.pinned);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.http2) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // An empty proxy name overrides the environment's proxy variables.
  if (options.no_proxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (options.fresh_connections) {
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
  if (options.idle_lifetime > Duration::zero())
    curl_easy_setopt(
        h, CURLOPT_MAXAGE_CONN,
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::seconds>(options.idle_lifetime).count()));

  long timeout_ms = pull ? 0 : to_ms(effective(req.timeout, options.timeout));
  if (auto dl = ctx.deadline(); dl && !pull) {
    // The context's deadline ends the transfer through the wake-up below,
    // so a caller can tell its own time running out from anything else;
    // libcurl's timer is only a backstop behind it. libcurl counts its time
    // in rounded milliseconds and was seen to give up before the deadline
    // when given exactly what was left, so it gets a little past it.
    auto left = std::chrono::duration_cast<Duration>(*dl - std::chrono::steady_clock::now());
    const long backstop_ms = std::max<long>(1, to_ms(left)) + kBackstopMs;
    if (timeout_ms == 0 || backstop_ms < timeout_ms) timeout_ms = backstop_ms;
  }
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  Duration dial = effective(req.connect_timeout, options.connect_timeout);
  if (options.connect_timeout_per_address && x.pinned != nullptr)
    dial = *options.connect_timeout_per_address * static_cast<int64_t>(addresses);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_ms(dial));

  int redirects = pull ? 0 : req.max_redirects.value_or(options.max_redirects);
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

  for (const auto& hd : req.headers) {
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    x.header_list = curl_slist_append(x.header_list, line.c_str());
  }
  // A body is sent at once rather than after a 100-continue round trip.
  x.header_list = curl_slist_append(x.header_list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, x.header_list);

  CURLM* m = x.slot->multi;
  curl_multi_add_handle(m, h);
  x.attached = true;
  std::atomic<bool>* woken = &x.woken;
  x.wake = ctx.on_done([m, woken] {
    woken->store(true);
    curl_multi_wakeup(m);
  });
  x.started = std::chrono::steady_clock::now();
  return ok();
}

// Runs the transfer until stop says so or it ends. stop is asked after each
// perform; the result of a finished transfer lands in result.
Turn run(const Context& ctx, const ClientOptions& options, Exchange& x, CURLcode& result,
         const std::function<bool()>& stop) {
  CURLM* m = x.slot->multi;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      std::snprintf(x.errbuf, sizeof x.errbuf, "%s", curl_multi_strerror(mc));
      return Turn::Failed;
    }
    int queued = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) return Turn::Finished;
    if (stop && stop()) return Turn::Running;
    if (x.woken.load() || ctx.done()) return Turn::Canceled;
    int wait_ms = kPollMs;
    if (options.header_timeout && !x.t.got_status) {
      auto left = *options.header_timeout - (std::chrono::steady_clock::now() - x.started);
      if (left <= Duration::zero()) return Turn::HeadersLate;
      wait_ms = static_cast<int>(std::min<long>(kPollMs, std::max<long>(1, to_ms(left))));
    }
    curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
  }
}

// The error of a transfer that did not end well; nothing when it did.
std::optional<Error> outcome(const Context& ctx, const ClientOptions& options, const Exchange& x,
                             Turn turn, CURLcode result) {
  if (turn == Turn::HeadersLate) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*options.header_timeout);
    return x.failure(
        Error(ErrorKind::Timeout, fmt::format("no answer's headers within {:.1f} s",
                                              static_cast<double>(ms.count()) / 1000.0)));
  }
  if (turn == Turn::Canceled) return x.failure(ctx.err().value_or(Error(kCanceled)));
  if (x.t.hook_error) return x.failure(*x.t.hook_error);
  if (x.t.headers_too_large)
    return x.failure(
        Error(ErrorKind::TooLarge,
              fmt::format("the reply's headers are larger than allowed (over {} bytes)",
                          options.max_header_bytes)));
  if (x.t.too_large || result == CURLE_FILESIZE_EXCEEDED) return x.failure(too_large(x.t.max_body));
  if (x.t.write_error) return x.failure(*x.t.write_error);
  if (result != CURLE_OK) return x.failure(map_curl(result, x.errbuf));
  return std::nullopt;
}

}  // namespace

Result<Response> Client::perform(const Context& ctx, const Request& req, io::Writer* out) {
  Exchange x;
  x.op = op_name(req.method);
  x.url = req.url;
  if (auto st = ctx.check(); !st) return fail(x.failure(st.error()));
  const Target target = target_of(req.url);
  TRY(prepare(ctx, options_, req, out, false, x, pool_->take(target.key())));

  CURLcode result = CURLE_OK;
  Turn turn = run(ctx, options_, x, result, nullptr);
  x.wake.reset();
  x.detach();

  Response res;
  long status = 0;
  curl_easy_getinfo(x.slot->easy, CURLINFO_RESPONSE_CODE, &status);
  char* final_url = nullptr;
  curl_easy_getinfo(x.slot->easy, CURLINFO_EFFECTIVE_URL, &final_url);
  if (final_url) res.url = final_url;
  if (turn == Turn::Canceled || turn == Turn::HeadersLate || x.t.headers_too_large) {
    // A half-done exchange leaves its connection unusable; start afresh.
    x.slot.reset();
  } else {
    pool_->give_back(target.key(), std::move(x.slot), options_.idle_per_host);
  }
  if (auto err = outcome(ctx, options_, x, turn, result)) return fail(*err);

  res.status = static_cast<int>(status);
  res.headers = std::move(x.t.headers);
  res.body = std::move(x.t.body);
  return res;
}

struct Stream::State {
  Context ctx;
  const ClientOptions* options = nullptr;
  Exchange x;
  bool ended = false;  // the transfer has finished (or failed)
  std::optional<Error> error;
};

Stream::Stream(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The transfer is aborted with its handle: an unread body must not be
// drained, and its connection is never reused.
Stream::~Stream() = default;

std::string Stream::header(std::string_view name) const {
  for (const auto& h : headers_)
    if (iequals_ascii(h.name, name)) return h.value;
  return {};
}

Result<size_t> Stream::read(std::span<char> buf) {
  State& s = *state_;
  Transfer& t = s.x.t;
  while (t.chunk_at >= t.chunk.size()) {
    if (s.error) return fail(*s.error);
    if (s.ended) return size_t{0};
    t.chunk.clear();
    t.chunk_at = 0;
    if (t.paused) {
      t.paused = false;
      // Unpausing may hand the held data over at once.
      curl_easy_pause(s.x.slot->easy, CURLPAUSE_CONT);
      if (t.chunk_at < t.chunk.size()) break;
    }
    CURLcode result = CURLE_OK;
    Turn turn = run(s.ctx, *s.options, s.x, result, [&] { return t.chunk_at < t.chunk.size(); });
    if (turn == Turn::Running) break;
    s.ended = true;
    s.x.wake.reset();
    s.x.detach();
    if (auto err = outcome(s.ctx, *s.options, s.x, turn, result)) s.error = std::move(err);
  }
  size_t n = std::min(buf.size(), t.chunk.size() - t.chunk_at);
  std::memcpy(buf.data(), t.chunk.data() + t.chunk_at, n);
  t.chunk_at += n;
  return n;
}

Result<std::unique_ptr<Stream>> Client::open(const Context& ctx, const Request& req) {
  if (options_.before_request) TRY(options_.before_request(ctx));
  auto state = std::make_unique<Stream::State>();
  state->ctx = ctx;
  state->options = &options_;
  Exchange& x = state->x;
  x.op = op_name(req.method);
  x.url = req.url;
  if (auto st = ctx.check(); !st) return fail(x.failure(st.error()));
  // A stream's connection is its own: it is never handed back for reuse.
  TRY(prepare(ctx, options_, req, nullptr, true, x, std::make_unique<Slot>()));
  CURLcode result = CURLE_OK;
  Turn turn = run(ctx, options_, x, result, [&] { return x.t.head_done; });
  if (turn != Turn::Running) {
    if (auto err = outcome(ctx, options_, x, turn, result)) return fail(*err);
    state->ended = true;  // a whole reply arrived at once
  }
  long status = 0;
  curl_easy_getinfo(x.slot->easy, CURLINFO_RESPONSE_CODE, &status);
  std::unique_ptr<Stream> stream(new Stream(std::move(state)));
  stream->status_ = static_cast<int>(status);
  stream->headers_ = stream->state_->x.t.headers;
  return stream;
}

}  // namespace vc::httpx
