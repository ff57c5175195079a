// Opening tuner streams for sessions and recordings, and the watchdog that
// cuts a stream whose read stays blocked.
#include <fmt/format.h>

#include "base/log.h"
#include "livetv/errors.h"
#include "livetv/service.h"
#include "tuner/errors.h"

namespace vc::livetv {

namespace {
// Opens tuner streams and returns readers that cancel themselves when a read blocks too long.
// Recordings and viewers enter by different methods but share open_after_release, which retries
// open_tuner_at while the tuner says it is busy shortly after a stream on that address closed. The
// two halves meet in releases_: a WatchedReader stamps its address there when it is destroyed, and
// the retry loop reads that stamp.
constexpr Duration kDiscoverLimit = std::chrono::seconds(20);
}  // namespace

// Takes over the stream together with the source of the context it was opened on, as cancelling
// that context is how a blocked read is broken. The thread starts in the body, when the members it
// uses have been built.
WatchedReader::WatchedReader(std::unique_ptr<io::Reader> stream,
                             std::unique_ptr<CancelSource> watch, Duration limit,
                             std::function<void()> closed)
    : stream_(std::move(stream)),
      watch_(std::move(watch)),
      limit_(limit),
      closed_(std::move(closed)) {
  watchdog_ = std::thread([this] { guard(); });
}

// The order matters. The flag is set under the lock so that guard cannot miss it between its test
// and its wait, and the join ensures that guard is finished before the members go. closed_ comes
// last, so that the release is reported only after the stream is gone.
WatchedReader::~WatchedReader() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  watchdog_.join();
  watch_->cancel();
  stream_.reset();
  if (closed_) closed_();
}

void WatchedReader::guard() {
  std::unique_lock lock(mu_);
  while (!closing_) {
    if (!deadline_) {
      cv_.wait(lock);
      continue;
    }
    // A copy, because read changes deadline_ while the wait has the lock released. Comparing the
    // two afterwards shows whether the same read is still pending: if it finished and another
    // began, deadline_ holds a later time and the loop waits anew.
    const auto until = *deadline_;
    if (cv_.wait_until(lock, until) == std::cv_status::timeout && deadline_ == until) {
      // The read is still blocked: closing the stream's context fails it.
      deadline_.reset();
      watch_->cancel();
    }
  }
}

// The limit applies to each read on its own, so time between reads does not count. The lock is not
// held during the read itself; otherwise guard could not wake and cancel it.
Result<size_t> WatchedReader::read(std::span<char> buf) {
  {
    std::lock_guard lock(mu_);
    deadline_ = std::chrono::steady_clock::now() + limit_;
  }
  cv_.notify_all();
  auto n = stream_->read(buf);
  {
    std::lock_guard lock(mu_);
    deadline_.reset();
  }
  cv_.notify_all();
  return n;
}

Result<std::unique_ptr<io::Reader>> Service::open_tuner(const Context& ctx,
                                                        std::string_view source_id,
                                                        std::string_view channel_id) const {
  auto source = TRY(q_.get<db::LiveTvQueries>().get_live_source(ctx, source_id));
  auto channel = TRY(q_.get<db::LiveTvQueries>().get_live_channel(ctx, channel_id));
  if (!source.enabled || !channel.enabled || channel.copy_protected ||
      channel.source_id != source.id)
    return fail(kErrAccessOff);
  return open_after_release(
      ctx, source.address, source.device_id, channel.stream_path,
      "tuner still counts a stream just closed; trying the recording's stream again",
      {{"source", source.id}, {"channel", channel.id}});
}

Result<std::unique_ptr<io::Reader>> Service::open_live_tuner(const Context& ctx,
                                                             std::string_view address,
                                                             std::string_view device_id,
                                                             std::string_view path) const {
  return open_after_release(
      ctx, address, device_id, path,
      "tuner still counts a stream just closed; trying the viewer's stream again",
      {{"device", std::string(device_id)}, {"path", std::string(path)}});
}

Result<std::unique_ptr<io::Reader>> Service::open_after_release(
    const Context& ctx, std::string_view address, std::string_view device_id, std::string_view path,
    std::string_view message, std::vector<log::Attr> attrs) const {
  const log::Logger logger = log::default_logger().with(std::move(attrs));
  const auto until = std::chrono::steady_clock::now() + kReleaseWindow;
  for (;;) {
    auto stream = open_tuner_at(ctx, address, device_id, path);
    // Only a busy tuner with a recent release is worth another try; success and other errors
    // return at once. The until bound ends the loop even if further streams close meanwhile and
    // renew the stamp.
    if (stream || tuner::stream_error_of(stream.error()) != tuner::StreamError::TunersBusy ||
        !released_lately(address) || std::chrono::steady_clock::now() >= until)
      return stream;
    logger.info(message, {{"err", stream.error()}});
    // When the wait is cut short, the caller gets the tuner's last busy error.
    if (ctx.wait_for(kBusyRetry)) return stream;
  }
}

bool Service::released_lately(std::string_view address) const {
  std::lock_guard lock(releases_->mu);
  auto it = releases_->at.find(address);
  return it != releases_->at.end() &&
         std::chrono::steady_clock::now() - it->second < kReleaseWindow;
}

Result<std::unique_ptr<io::Reader>> Service::open_tuner_at(const Context& ctx,
                                                           std::string_view address,
                                                           std::string_view device_id,
                                                           std::string_view path) const {
  auto client = TRY(client_(address));
  {
    // The block confines the 20 s to discovery, so the limit does not reach the stream opened
    // below.
    CancelSource limit(ctx, kDiscoverLimit);
    auto device = TRY(client.discover(limit.context()));
    if (device.id != device_id) return fail(tuner::kErrDifferentDevice);
  }
  // On the heap because it must live as long as the reader. It derives from ctx, so the caller's
  // cancellation ends the stream as well.
  auto watch = std::make_unique<CancelSource>(ctx);
  auto stream = TRY(client.open(watch->context(), path));
  // The callback copies the address, as the view passed in may be gone by the time the reader
  // closes.
  return std::unique_ptr<io::Reader>(
      std::make_unique<WatchedReader>(std::move(stream), std::move(watch), kTunerReadLimit,
                                      [releases = releases_, at = std::string(address)] {
                                        std::lock_guard lock(releases->mu);
                                        releases->at[at] = std::chrono::steady_clock::now();
                                      }));
}

}  // namespace vc::livetv
