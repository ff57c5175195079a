#include "guide/fake_listings.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>

#include "base/json.h"
#include "base/markup.h"
#include "base/text.h"
#include "base/time.h"

namespace vc::guide {

namespace {

constexpr std::array<unsigned char, 76> kPng{
    137, 80, 78,  71,  13,  10, 26,  10,  0,   0,  0,  13,  73, 72,  68, 82, 0,  0,   0,
    2,   0,  0,   0,   3,   8,  2,   0,   0,   0,  54, 136, 73, 214, 0,  0,  0,  17,  73,
    68,  65, 84,  120, 156, 99, 248, 207, 192, 0,  68, 96,  2,  78,  3,  0,  62, 214, 5,
    251, 88, 130, 207, 70,  0,  0,   0,   0,   73, 69, 78,  68, 174, 66, 96, 130};
// A JPEG head: SOI, JFIF, a baseline frame of 4 × 3, EOI.
constexpr std::array<unsigned char, 33> kJpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',
                                              'F',  0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01,
                                              0x00, 0x00, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x03,
                                              0x00, 0x04, 0x01, 0x01, 0x11, 0x00};
constexpr std::string_view kGif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";

std::string bytes(const auto& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), a.size());
}

std::string stamp(Time t) {
  t = t.utc();
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02} +0000", t.year(), t.month(), t.day(), t.hour(),
                     t.minute(), t.second());
}

struct FakeChannel {
  std::string number;
  std::string name;
};

std::vector<FakeChannel> channel_list(int n) {
  std::vector<FakeChannel> out{{"2.1", "WXYZ-HD"}, {"5.1", "5.1 FAKE ONE"}, {"7.1", "KFAK-DT"}};
  for (int i = 0; static_cast<int>(out.size()) < n; ++i)
    out.push_back({fmt::format("{}.1", 10 + i), fmt::format("FAKE {}", 10 + i)});
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

}  // namespace

std::string gzip(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

FakeListings::FakeListings(FakeListingsOptions options, std::unique_ptr<httpx::FakeServer> server)
    : options_(options), server_(std::move(server)) {}

FakeListings::~FakeListings() {
  server_->stop();
}

Result<std::unique_ptr<FakeListings>> FakeListings::start(FakeListingsOptions options,
                                                          uint16_t port) {
  auto server = TRY(httpx::FakeServer::listen(port));
  std::unique_ptr<FakeListings> f(new FakeListings(options, std::move(server)));
  FakeListings* self = f.get();
  f->server_->fallback([self](const httpx::FakeRequest& req) { return self->answer(req); });
  return f;
}

std::string FakeListings::url() const {
  return server_->url();
}

void FakeListings::set_mode(const FakeListingsMode& mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
}

std::string FakeListings::feed() const {
  int shift = 0;
  {
    std::lock_guard lock(mu_);
    shift = mode_.shift_minutes;
  }
  const std::string base = url();
  const Time now = Time::now();
  const int64_t half = now.unix() / 1800 * 1800;
  const int64_t from = half - 6 * 3600;
  const int64_t to = half + int64_t{options_.days} * 86400;
  const int64_t next_hour = (now.unix() / 3600 + 1) * 3600;
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"fake\">\n";
  const auto channels = channel_list(options_.channels);
  for (size_t i = 0; i < channels.size(); ++i) {
    out += fmt::format(
        "<channel id=\"fake.{0}\"><display-name>{1}</display-name><lcn>{2}</lcn>"
        "<icon src=\"{3}/pictures/logo-{0}.png\"/></channel>\n",
        i, markup_escape(channels[i].name), channels[i].number, base);
  }
  for (size_t i = 0; i < channels.size(); ++i) {
    for (int64_t t = from; t < to; t += 1800) {
      const int64_t start = t + shift * 60;
      const bool aliens = channels[i].number == "5.1" && (t == next_hour || t == next_hour + 1800);
      if (aliens && t == next_hour + 1800) continue;  // the film runs an hour
      if (aliens) {
        out += fmt::format(
            "<programme channel=\"fake.{0}\" start=\"{1}\" stop=\"{2}\"><title>Aliens</title>"
            "<date>1986</date><category>Movie</category>"
            "<icon src=\"{3}/posters/aliens.jpg\"/>"
            "<episode-num system=\"dd_progid\">MV00000001.0000</episode-num></programme>\n",
            i, stamp(Time::from_unix(start)), stamp(Time::from_unix(start + 3600)), base);
        continue;
      }
      const int64_t n = (t - from) / 1800;
      out += fmt::format(
          "<programme channel=\"fake.{0}\" start=\"{1}\" stop=\"{2}\">"
          "<title>Fake Show {0}</title><sub-title>Episode {3}</sub-title>"
          "<desc>Episode {3} of fake show {0}.</desc><category>Series</category>"
          "<category>Drama</category><series-id system=\"cseries\">fake-{0}</series-id>"
          "<episode-num system=\"onscreen\">S{4}E{5}</episode-num>"
          "<episode-num system=\"dd_progid\">EP{0:06}.{3:04}</episode-num>"
          "<icon src=\"{6}/pictures/show-{0}.png\"/></programme>\n",
          i, stamp(Time::from_unix(start)), stamp(Time::from_unix(start + 1800)), n, n / 20 + 1,
          n % 20 + 1, base);
    }
  }
  out += "</tv>\n";
  return out;
}

httpx::FakeReply FakeListings::answer(const httpx::FakeRequest& req) const {
  if (req.method == "GET" && req.path == "/_fake/requests") {
    json::array list;
    for (const auto& r : server_->requests()) {
      if (r.path.starts_with("/_fake/")) continue;
      json::object headers;
      for (const auto& h : r.headers) headers[to_lower_ascii(h.name)] = h.value;
      list.push_back(json::object{{"path", r.path}, {"query", r.query}, {"headers", headers}});
    }
    return {.status = 200,
            .headers = {{"Content-Type", "application/json"}},
            .body = json::serialize(list)};
  }
  if (req.method == "PUT" && req.path == "/_fake/mode") {
    auto v = json::parse(req.body);
    if (!v || !v->is_object()) return {.status = 400, .body = "a JSON object"};
    FakeListingsMode m;
    const auto& o = v->as_object();
    if (auto* x = o.if_contains("status"); x && x->is_int64())
      m.status = static_cast<int>(x->as_int64());
    if (auto* x = o.if_contains("retryAfter"); x && x->is_string()) m.retry_after = x->as_string();
    if (auto* x = o.if_contains("retryAfter"); x && x->is_int64())
      m.retry_after = std::to_string(x->as_int64());
    if (auto* x = o.if_contains("plainGzip"); x && x->is_bool()) m.plain_gzip = x->as_bool();
    if (auto* x = o.if_contains("oversize"); x && x->is_bool()) m.oversize = x->as_bool();
    if (auto* x = o.if_contains("redirect"); x && x->is_string()) m.redirect = x->as_string();
    if (auto* x = o.if_contains("shiftMinutes"); x && x->is_int64())
      m.shift_minutes = static_cast<int>(x->as_int64());
    const_cast<FakeListings*>(this)->set_mode(m);
    return {.status = 204};
  }
  if (req.method != "GET") return {.status = 405};
  if (req.path.starts_with("/pictures/") || req.path.starts_with("/posters/")) {
    const std::string name = req.path.substr(req.path.rfind('/') + 1);
    if (name == "gone.png") return {.status = 410};
    if (name == "big.jpg")
      return {.status = 200,
              .headers = {{"Content-Type", "image/jpeg"}},
              .body = bytes(kJpeg) + std::string((1 << 20) + 1 - kJpeg.size(), '\0')};
    if (name == "anim.gif")
      return {.status = 200, .headers = {{"Content-Type", "image/gif"}}, .body = std::string(kGif)};
    if (name.ends_with(".png"))
      return {.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = bytes(kPng)};
    if (name.ends_with(".jpg"))
      return {.status = 200, .headers = {{"Content-Type", "image/jpeg"}}, .body = bytes(kJpeg)};
    return {.status = 404};
  }
  if (req.path != "/api/xmltv") return {.status = 404};
  FakeListingsMode mode;
  {
    std::lock_guard lock(mu_);
    mode = mode_;
  }
  std::string auth, email, ids;
  for (const auto& part : split(req.query, '&')) {
    auto eq = part.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key == "DeviceAuth") auth = value;
    if (key == "Email") email = value;
    if (key == "DeviceIDs") ids = value;
  }
  if (auth.empty() && (email.empty() || ids.empty())) return {.status = 401};
  if (!mode.redirect.empty()) return {.status = 302, .headers = {{"Location", mode.redirect}}};
  if (mode.status != 200) {
    httpx::FakeReply r{.status = mode.status};
    if (!mode.retry_after.empty()) r.headers.push_back({"Retry-After", mode.retry_after});
    return r;
  }
  const bool wants_gzip = req.header("Accept-Encoding").find("gzip") != std::string::npos;
  if (mode.oversize) {
    std::string body = "<tv>" + std::string((32 << 20) - 9, ' ') + "</tv>" + " ";
    return {.status = 200, .headers = {{"Content-Type", "application/xml"}}, .body = body};
  }
  if (wants_gzip && !mode.plain_gzip) {
    // The half hour taken before the feed is made: one made across the
    // boundary is only made again at the next request.
    const int64_t half = Time::now().unix() / 1800 * 1800;
    std::lock_guard lock(gzipped_mu_);
    if (gzipped_.half != half || gzipped_.shift != mode.shift_minutes)
      gzipped_ = {.half = half, .shift = mode.shift_minutes, .body = gzip(feed())};
    return {.status = 200,
            .headers = {{"Content-Type", "application/xml"}, {"Content-Encoding", "gzip"}},
            .body = gzipped_.body};
  }
  std::string body = feed();
  if (mode.plain_gzip)
    return {.status = 200,
            .headers = {{"Content-Type", "application/xml"}, {"Content-Encoding", "gzip"}},
            .body = std::move(body)};
  return {.status = 200, .headers = {{"Content-Type", "application/xml"}}, .body = std::move(body)};
}

}  // namespace vc::guide
