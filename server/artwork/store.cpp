/*
 * Turns the bytes of an upload or a link into JPEGs named by their content, makes scaled copies of
 * them and deletes the ones no longer in use. A link goes through get, which follows redirects
 * itself, and its body then takes the same path through save as an upload. The object holds just
 * its settings, so the folder on disk is the state that calls share. A caller must therefore keep
 * sweep from running between a save and the moment the new name is recorded.
 */
#include "artwork/store.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <memory>
#include <set>

#include "artwork/picture.h"
#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "http/http.h"
#include "httpx/httpx.h"
#include "netguard/guard.h"

namespace vc::artwork {
namespace {

constexpr std::string_view kAccept = "image/jpeg, image/png, image/webp";
constexpr std::string_view kBlockedText = "the link points to this network";
constexpr std::string_view kBadLinkText = "the link must start with http:// or https://";
constexpr Duration kStrayAge = std::chrono::hours(1);

// When blocked, the cause is dropped and the fixed text used, so callers may pass an empty cause.
// The attached detail is what fetch_error finds later.
Error fetch_failure(ErrorKind kind, std::string_view cause, bool blocked) {
  auto detail = std::make_shared<FetchError>();
  detail->blocked = blocked;
  std::string text =
      blocked ? std::string(kBlockedText) : fmt::format("could not get the picture: {}", cause);
  return Error(kind, std::move(text)).with_detail(std::move(detail));
}

bool web_scheme(std::string_view scheme) {
  return iequals_ascii(scheme, "http") || iequals_ascii(scheme, "https");
}

// Makes the folder and any missing parents (0755).
Status make_folder(const std::string& p) {
  if (::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) return ok();
  if (errno != ENOENT) return fail(Error::from_errno(errno, "make " + p));
  const std::string parent(path::dir(p));
  // Ends the recursion at the top of the path, where there is no further parent to make.
  if (parent.empty() || parent == p) return fail(Error::from_errno(ENOENT, "make " + p));
  TRY(make_folder(parent));
  // With /data missing, "/data/artwork" fails first with ENOENT, the recursion makes /data, and
  // this second try makes artwork. EEXIST is again fine, as another thread may have made it
  // meanwhile.
  if (::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) return ok();
  return fail(Error::from_errno(errno, "make " + p));
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The names in a folder (without "." and ".."); errno's error when it
// cannot be read.
Result<std::vector<std::string>> list_folder(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return fail(Error::from_errno(errno, "list " + dir));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  return names;
}

// An unreadable images folder counts as having no size folders, so a sweep still deletes the
// originals. lstat does not follow links, so a symbolic link to a folder is left out.
std::vector<std::string> size_folders(const std::string& images_dir) {
  std::vector<std::string> out;
  auto names = list_folder(images_dir);
  if (!names) return out;
  for (const std::string& n : *names) {
    std::string p = path::join(images_dir, n);
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(p));
  }
  return out;
}

bool temporary_name(std::string_view name) {
  return name.starts_with(".download-") || name.starts_with(".write-") ||
         name.find(".tmp-") != std::string_view::npos;
}

int remove_old_temporaries(const std::string& dir, Time now) {
  int removed = 0;
  auto names = list_folder(dir);
  if (!names) return 0;
  for (const std::string& n : *names) {
    if (!temporary_name(n)) continue;
    const std::string p = path::join(dir, n);
    struct stat st {};
    // Only regular files are removed; a link or folder with such a name stays.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const Time written = Time::from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    // A file 59 minutes old stays, one exactly an hour old goes.
    if (now.since(written) < kStrayAge) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace

const FetchError* fetch_error(const Error& err) {
  return err.as<FetchError>();
}

bool public_address(std::string_view host_port) {
  return netguard::public_address(host_port);
}

// An empty allow_address is replaced here, so allow_ can be called in the dial check without a
// test; calling an empty std::function would throw.
Store::Store(StoreOptions o)
    : dir_(std::move(o.dir)),
      allow_(o.allow_address ? std::move(o.allow_address) : AllowAddress(&public_address)),
      connect_timeout_(o.connect_timeout),
      timeout_(o.timeout) {}

Result<std::string> Store::save(std::string_view bytes) const {
  // Exactly 20,971,520 bytes still pass.
  if (static_cast<int64_t>(bytes.size()) > kMaxBytes) return fail(kTooLarge);
  auto header = read_header(bytes);
  if (!header) return fail(kNotAPicture);
  // Judged on the header, before a single pixel is decoded.
  if (header->width <= 0 || header->height <= 0 || header->width * header->height > kMaxPixels)
    return fail(kTooLarge);
  auto decoded = decode(bytes);
  if (!decoded) return fail(kNotAPicture);
  Picture p = std::move(*decoded);
  // Orientation is read from JPEGs only; the other formats count as upright (1).
  const int orientation = header->format == Format::Jpeg ? jpeg_orientation(bytes) : 1;
  // Pixels stored turned a quarter fit a box turned with them, so that the
  // upright result fits 2000 × 3000.
  const bool turned = orientation >= 5 && orientation <= 8;
  // Orientation 6 gives a box of 3000 × 2000, which becomes 2000 × 3000 once upright swaps the
  // sides. Fitting first leaves fewer pixels to turn and flatten when the picture is large.
  p = fit(std::move(p), turned ? kMaxHeight : kMaxWidth, turned ? kMaxWidth : kMaxHeight);
  p = upright(std::move(p), orientation);
  p = opaque(std::move(p));
  std::string jpeg = TRY(encode_jpeg(p));
  p = Picture{};
  // The hash covers the encoded result, not the bytes received, so different uploads that encode
  // to the same JPEG share one file.
  const std::string name = "c-" + crypto::sha256_hex(jpeg).substr(0, 24) + ".jpg";
  TRY(make_folder(dir_));
  const std::string target = path::join(dir_, name);
  // The name stands for the content, so a file already there needs no second write.
  if (exists(target)) return name;
  TRY(io::write_file_atomic(target, jpeg, 0644));
  return name;
}

Result<std::string> Store::get(const Context& ctx, std::string_view link) const {
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed || !web_scheme(parsed->scheme()) || parsed->host().empty())
    return fail(fetch_failure(ErrorKind::Invalid, kBadLinkText, false));
  // parsed only views the caller's link; current owns its text, because each redirect replaces it.
  boost::urls::url current(*parsed);

  // Set by the dial check, so that its refusal is told apart from every
  // other transport failure whatever the client wraps it in.
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  // With max_redirects at 0 the client hands redirects back, and the loop below checks the scheme
  // of each one. Doing without a proxy and without reused connections makes every hop dial its own
  // host, so connect_hook sees the address really used.
  httpx::Client client(
      {.timeout = timeout_,
       .connect_timeout = connect_timeout_,
       .max_body = kMaxBytes,
       .max_redirects = 0,
       .connect_hook = [allow = allow_, blocked](const std::string& ip, uint16_t port) -> Status {
         // A colon marks IPv6, which needs brackets to keep the port apart: ::1 and 80 give
         // "[::1]:80".
         const std::string peer = ip.find(':') != std::string::npos
                                      ? fmt::format("[{}]:{}", ip, port)
                                      : fmt::format("{}:{}", ip, port);
         if (allow(peer)) return ok();
         blocked->store(true);
         return fail(kAddressNotAllowed);
       },
       .no_proxy = true,
       .fresh_connections = true});
  // hop counts the redirects already followed. Hops 0, 1 and 2 may follow one more; a redirect
  // answered at hop 3 fails, so at most four requests are sent.
  for (int hop = 0;; ++hop) {
    httpx::Request req;
    req.url = std::string(current.buffer());
    req.headers.push_back({"Accept", std::string(kAccept)});
    auto res = client.send(ctx, req);
    if (!res) {
      // Asked before the error's kind, since the client may report a refused dial as an ordinary
      // transport failure.
      if (blocked->load()) return fail(fetch_failure(ErrorKind::PermissionDenied, {}, true));
      if (res.error().is(ErrorKind::TooLarge)) return fail(kTooLarge);
      // The client's errors carry the address with its query and user
      // information already taken out.
      return fail(fetch_failure(res.error().kind(), httpx::redact(res.error()).message(), false));
    }
    const int status = res->status;
    const bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    const std::string location = res->header("Location");
    // A redirect without a Location falls through to the status check and fails there as not 200.
    if (redirect && !location.empty()) {
      if (hop >= kMaxRedirects)
        return fail(fetch_failure(ErrorKind::Unavailable, "too many redirects", false));
      // Location may be relative: "/b.jpg" is resolved against the address just asked, and the
      // scheme is judged on the result.
      auto ref = boost::urls::parse_uri_reference(location);
      boost::urls::url next;
      if (!ref || !boost::urls::resolve(current, *ref, next) || !web_scheme(next.scheme()) ||
          next.host().empty())
        return fail(fetch_failure(ErrorKind::Unavailable, "redirect to another scheme", false));
      current = std::move(next);
      continue;
    }
    if (status != 200)
      return fail(fetch_failure(
          ErrorKind::Unavailable,
          fmt::format("the host answered {} {}", status, http::status_text(status)), false));
    return std::move(res->body);
  }
}

Result<std::string> Store::fetch(const Context& ctx, std::string_view link) const {
  std::string body = TRY(get(ctx, link));
  auto name = save(body);
  if (name) return name;
  // Faults of the picture itself pass through unchanged, as for an upload. Anything else, such as
  // a full disk, gets a FetchError detail like the errors from get.
  if (name.error().is(kNotAPicture) || name.error().is(kTooLarge)) return name;
  return fail(fetch_failure(name.error().kind(), httpx::redact(name.error()).message(), false));
}

Status Store::scaled(std::string_view file, int width, const std::string& target) {
  // The name is checked before it is joined to the folder, and a refused one gives the same ENOENT
  // as a file that is not there.
  if (!images::custom_file(file))
    return fail(Error::from_errno(ENOENT, "open " + std::string(file)));
  std::string bytes = TRY(io::read_file(path::join(dir_, file)));
  if (width > 0) {
    auto header = read_header(bytes);
    if (!header) return fail(header.error());
    // Pictures are never enlarged: a width of 780 asked of a picture 600 wide writes the stored
    // bytes as they are, as does a width of 0.
    if (width < header->width) {
      Picture p = TRY(decode(bytes, width));
      p = opaque(fit(std::move(p), width, 0));
      bytes = TRY(encode_jpeg(p));
    }
  }
  TRY(make_folder(std::string(path::dir(target))));
  return io::write_file_atomic(target, bytes, 0644);
}

Result<int> Store::sweep(const std::vector<std::string>& in_use,
                         const std::string& images_dir) const {
  std::set<std::string, std::less<>> keep;
  // Rows name a picture as "/c-….jpg" while the folder lists "c-….jpg", so one leading slash is
  // dropped. An empty in_use keeps nothing: every picture of the custom form is deleted.
  for (const std::string& n : in_use) keep.insert(n.starts_with('/') ? n.substr(1) : n);
  auto names = list_folder(dir_);
  if (!names) {
    // The folder is made by the first save, so a missing one means there is nothing to delete.
    if (names.error().sys_errno() == ENOENT) return 0;
    return fail(names.error());
  }
  const std::vector<std::string> sizes = size_folders(images_dir);
  int deleted = 0;
  for (const std::string& n : *names) {
    if (!images::custom_file(n) || keep.contains(n)) continue;
    // A picture already gone is no failure and still counts. Any other error ends the sweep at
    // once; pictures deleted before it stay deleted, and the rest wait for a later sweep.
    if (::unlink(path::join(dir_, n).c_str()) != 0 && errno != ENOENT)
      return fail(Error::from_errno(errno, "remove " + path::join(dir_, n)));
    // A copy that is not there, or that cannot go, costs nothing: its name
    // is never handed out again.
    for (const std::string& s : sizes) (void)::unlink(path::join(s, n).c_str());
    ++deleted;
  }
  return deleted;
}

int remove_stray_temporaries(const std::string& artwork_dir, const std::string& images_dir,
                             Time now) {
  int removed = remove_old_temporaries(artwork_dir, now);
  // Looks one level down, in the size folders, and not among the files lying directly in
  // images_dir.
  for (const std::string& s : size_folders(images_dir)) removed += remove_old_temporaries(s, now);
  return removed;
}

}  // namespace vc::artwork
