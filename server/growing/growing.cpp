#include "growing/growing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>

#include "growing/shared.h"

namespace vc::growing {

namespace {

constexpr int64_t kPacketSize = 188;

Error context_error(const Context& ctx) {
  return ctx.err().value_or(Error(kCanceled));
}

}  // namespace

Result<std::unique_ptr<Stream>> open(const Context& ctx, const std::string& path, int64_t offset,
                                     const Context& finished, Duration poll) {
  io::Fd file = std::move(TRY(open_shared(path))).release();
  if (::lseek(file.get(), offset < 0 ? 0 : offset, SEEK_SET) < 0)
    return fail(Error::from_errno(errno, "seek " + path));
  return std::unique_ptr<Stream>(new Stream(ctx, std::move(file), finished, poll));
}

Stream::Stream(const Context& ctx, io::Fd fd, Context finished, Duration poll)
    : ctx_(ctx), finished_(std::move(finished)), poll_(poll), fd_(std::move(fd)) {}

Stream::~Stream() {
  // Nothing to hand a failure to here; the descriptor is read-only, so a
  // failed close loses no data.
  (void)close();
}

Status Stream::close() {
  ctx_.cancel();
  std::lock_guard lock(mu_);
  if (!fd_) return ok();
  int fd = fd_.release();
  if (::close(fd) != 0 && errno != EINTR) return fail(Error::from_errno(errno, "close"));
  return ok();
}

Result<size_t> Stream::read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  const Context& ctx = ctx_.context();
  auto read_once = [&]() -> Result<size_t> {
    std::lock_guard lock(mu_);
    // Checked under the lock: close() ends the context before it closes the
    // descriptor, so a closed descriptor is never read.
    if (ctx.done() || !fd_) return fail(context_error(ctx));
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return fail(Error::from_errno(errno, "read"));
    }
  };
  for (;;) {
    if (ctx.done()) return fail(context_error(ctx));
    size_t n = TRY(read_once());
    if (n > 0) return n;
    if (finished_.done()) {
      // Bytes written between the read above and the signal come now; when
      // there are none this is the end of the stream.
      return read_once();
    }
    wait_for_more();
    if (ctx.done()) return fail(context_error(ctx));
  }
}

void Stream::wait_for_more() {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  auto wake = [&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_all();
  };
  auto on_finished = finished_.on_done(wake);
  auto on_ended = ctx_.context().on_done(wake);
  std::unique_lock lock(m);
  cv.wait_for(lock, poll_, [&] { return woken; });
  lock.unlock();
}

int64_t seek_offset(int64_t size, int64_t duration, int64_t position) {
  if (duration <= 0 || size <= 0) return 0;
  auto at = static_cast<int64_t>(static_cast<double>(size) * static_cast<double>(position) /
                                 static_cast<double>(duration));
  return at / kPacketSize * kPacketSize;
}

}  // namespace vc::growing
