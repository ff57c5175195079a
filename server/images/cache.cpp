/*
 * Answers picture requests from files on disk, filling in a missing file on first demand. A
 * request passes the name checks, then ensure looks for the file and, if it is absent, joins or
 * starts a shared load keyed by size and name. The load makes the folders and then either asks the
 * custom store to scale a poster or downloads from the image service. A download goes through a
 * temporary file that is renamed into place, so a file at the final path counts as complete and is
 * not checked again.
 */
#include "images/cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/io.h"
#include "base/path.h"
#include "base/text.h"
#include "http/content.h"
#include "http/path_params.h"

namespace vc::images {
namespace {

// An accepted size becomes a folder name and a URL segment, and scale reads the digits after "w"
// as a width, so a new entry must keep this form.
constexpr std::array<std::string_view, 9> kSizes = {"w92",  "w154", "w185",  "w300",    "w342",
                                                    "w500", "w780", "w1280", "original"};
constexpr size_t kMaxStem = 64;
constexpr std::string_view kCustomPrefix = "c-";
constexpr std::string_view kCustomExt = ".jpg";
constexpr size_t kCustomHexDigits = 24;

bool stem_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Only the four extensions allowed_file lets through reach this.
std::string_view content_type(std::string_view file) {
  const std::string_view ext = path::ext(file);
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "image/jpeg";
}

// An error from stat counts as absent, so the caller goes on to try a load, which reports the real
// problem.
bool is_regular_file(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes the folder (0755) unless it is there already.
Status make_folder(const std::string& p) {
  // EEXIST is success because loads of different pictures may race to make the same folder. mkdir
  // makes one level, so the parent must exist.
  if (::mkdir(p.c_str(), 0755) == 0 || errno == EEXIST) return ok();
  return fail(Error::from_errno(errno, "make " + p));
}

// Cache-Control is removed so that an error is not sent with the year-long lifetime meant for
// pictures.
void plain(http::ResponseWriter& w, int status, std::string_view text) {
  auto& h = w.headers();
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  h.remove("Cache-Control");
  w.write_header(status);
  // A client that left cannot be told.
  (void)w.write(text);
}

void not_found(http::ResponseWriter& w) {
  plain(w, 404, "404 page not found\n");
}

// A temporary file beside a picture being written; removed unless kept.
class TempFile {
 public:
  static Result<TempFile> create(const std::string& folder) {
    // mkstemp replaces the six X characters in place, so name holds the real path afterwards. The
    // leading dot also keeps the file out of reach of requests: allowed_file refuses a dot at
    // position 0.
    std::string name = path::join(folder, std::string(kDownloadPrefix) + "XXXXXX");
    io::Fd fd(::mkstemp(name.data()));
    if (!fd) return fail(Error::from_errno(errno, "create a file in " + folder));
    // The folder's pictures are readable like the folder itself.
    ::fchmod(fd.get(), 0644);
    return TempFile(std::move(name), std::move(fd));
  }
  TempFile(TempFile&& o) noexcept : name_(std::move(o.name_)), fd_(std::move(o.fd_)) {
    // A moved-from string need not be empty. Clearing it keeps the source's destructor from
    // deleting the file that now belongs to this object.
    o.name_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!name_.empty()) ::unlink(name_.c_str());
  }

  int fd() const { return fd_.get(); }
  // Closes the file and moves it to target; on failure it is removed.
  Status keep_as(const std::string& target) {
    // The descriptor is given up before close, so the destructor cannot close it a second time,
    // and an error that close reports late still stops the rename.
    const int raw = fd_.release();
    if (::close(raw) != 0) return fail(Error::from_errno(errno, "write " + name_));
    if (::rename(name_.c_str(), target.c_str()) != 0)
      return fail(Error::from_errno(errno, "write " + target));
    // An empty name tells the destructor there is nothing to delete. The earlier returns leave it
    // set, which is how a failed write is cleaned up.
    name_.clear();
    return ok();
  }

 private:
  TempFile(std::string name, io::Fd fd) : name_(std::move(name)), fd_(std::move(fd)) {}
  std::string name_;
  io::Fd fd_;
};

// Writes into a descriptor it does not own.
class BorrowedFdWriter final : public io::Writer {
 public:
  explicit BorrowedFdWriter(int fd) : fd_(fd) {}
  Status write(std::string_view data) override {
    // write may take fewer bytes than offered, so the loop drops what was taken and offers the
    // rest. An interrupted call is repeated.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(Error::from_errno(errno, "write picture"));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }

 private:
  int fd_;
};

}  // namespace

bool allowed_size(std::string_view size) {
  for (std::string_view s : kSizes)
    if (s == size) return true;
  return false;
}

bool allowed_file(std::string_view file) {
  // The first dot splits the name, so "a.b.jpg" gives the extension "b.jpg" and is refused. With
  // no slash and no second dot possible, the name cannot leave its size folder.
  const size_t dot = file.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > kMaxStem) return false;
  for (char c : file.substr(0, dot))
    if (!stem_char(c)) return false;
  const std::string_view ext = file.substr(dot + 1);
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp";
}

bool custom_file(std::string_view file) {
  // The length must be exactly 2 + 24 + 4 = 30, which keeps the prefix, digits and extension from
  // overlapping.
  if (file.size() != kCustomPrefix.size() + kCustomHexDigits + kCustomExt.size() ||
      !file.starts_with(kCustomPrefix) || !file.ends_with(kCustomExt))
    return false;
  for (char c : file.substr(kCustomPrefix.size(), kCustomHexDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Cache::Cache(CacheOptions o)
    : dir_(std::move(o.dir)),
      base_url_(o.base_url.empty() ? std::string(kPublicBaseUrl) : std::move(o.base_url)),
      http_(std::move(o.http)),
      max_bytes_(o.max_bytes),
      flight_(o.load_timeout) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  if (!http_) http_ = std::make_shared<httpx::Client>(httpx::ClientOptions{});
}

http::Handler Cache::handler() {
  return [this](http::Request& req, http::ResponseWriter& w) { serve(req, w); };
}

void Cache::serve(http::Request& req, http::ResponseWriter& w) {
  const std::string size(http::path_param(req, "size"));
  const std::string file(http::path_param(req, "file"));
  // Anything else could never be a picture of ours: no disk or network.
  if (!allowed_size(size) || !allowed_file(file)) return not_found(w);

  // Waits until the picture is on disk or the load fails.
  auto cached = ensure(req.context(), size, file);
  if (!cached) {
    if (cached.error().is(kNotFoundUpstream)) return not_found(w);
    // The client left while it waited: there is no one to answer.
    if (req.context().done()) return;
    return plain(w, 502, "image unavailable: " + cached.error().message() + "\n");
  }

  // Size and time are read from the open descriptor rather than the path, so they describe the
  // very file being sent even if the path changes meanwhile.
  io::Fd fd(::open(cached->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // Gone between the test and the open: the artwork sweep removed it.
  if (!fd || ::fstat(fd.get(), &st) != 0) return not_found(w);
  http::FileSource src(std::move(fd), static_cast<uint64_t>(st.st_size));
  w.headers().set("Cache-Control", kCacheControl);
  // A client that left has already ended the answer.
  (void)http::serve_content(req, w, src,
                            {.content_type = std::string(content_type(file)),
                             .last_modified = Time::from_unix(st.st_mtim.tv_sec, 0)});
}

Result<std::string> Cache::ensure(const Context& ctx, std::string_view size,
                                  std::string_view file) {
  std::string target = path::join(path::join(dir_, size), file);
  if (is_regular_file(target)) return target;
  // The key, such as "w342/abc.jpg", is what makes callers share a load. The lambda owns copies of
  // its strings because the load may outlast the caller whose views it was given.
  return memo::Do<std::string>(flight_, ctx, fmt::format("{}/{}", size, file),
                               [this, size = std::string(size), file = std::string(file),
                                target](const Context& c) -> Result<std::string> {
                                 // A load that finished just before this one began made it.
                                 if (is_regular_file(target)) return target;
                                 TRY(load(c, size, file, target));
                                 return target;
                               });
}

Status Cache::load(const Context& ctx, const std::string& size, const std::string& file,
                   const std::string& target) {
  // Folders are made here, parent first, so refused names leave no trace on disk.
  TRY(make_folder(dir_));
  TRY(make_folder(path::join(dir_, size)));
  if (custom_file(file)) return scale(size, file, target);
  return download(ctx, base_url_ + "/" + size + "/" + file, target);
}

Status Cache::scale(const std::string& size, const std::string& file, const std::string& target) {
  if (!custom_) return fail(kNotFoundUpstream);
  // "w342" gives 342, and "original" gives 0, which asks the store for the unchanged picture.
  const int width =
      size == "original" ? 0 : static_cast<int>(parse_int(size.substr(1)).value_or(0));
  auto st = custom_->scaled(file, width, target);
  // The store's own NotFound text is swapped for the sentinel that serve turns into a plain 404;
  // other errors pass through and become 502.
  if (!st && st.error().is(ErrorKind::NotFound)) return fail(kNotFoundUpstream);
  return st;
}

Status Cache::download(const Context& ctx, const std::string& url, const std::string& target) {
  // The temporary file sits in the target's folder because rename cannot cross file systems. Each
  // early return below destroys tmp and so deletes it.
  auto tmp = TRY(TempFile::create(std::string(path::dir(target))));
  BorrowedFdWriter out(tmp.fd());
  httpx::Request req;
  req.url = url;
  req.max_body = max_bytes_;
  // As with the TMDB client: a redirect is answered, never followed, so
  // pictures come only from the configured address.
  req.max_redirects = 0;
  auto res = http_->send_to(ctx, req, out);
  if (!res) {
    if (res.error().is(httpx::kErrTooLarge) || res.error().is(ErrorKind::TooLarge))
      return fail(httpx::too_large(max_bytes_));
    return fail(res.error());
  }
  // The status is judged after the body has been written, so an error page may already be in the
  // temporary file; it is dropped with tmp.
  if (res->status == 404) return fail(kNotFoundUpstream);
  if (res->status != 200)
    return fail(ErrorKind::Unavailable, fmt::format("upstream returned {}", res->status));
  return tmp.keep_as(target);
}

}  // namespace vc::images
