/*
 * Answers a request for a file version's keyframes from the cheapest place that has them, and
 * starts a background scan when none does. get and get_from both go through lookup, which tries
 * memory, the stored list and then the file's own index; if these fail it queues scan and returns
 * the in-progress error without waiting. A finished scan puts its list on disk and in memory,
 * where a later lookup finds it. mu_ guards the set of keys being scanned and the single scan
 * slot.
 */
#include "playback/keyframes/keyframes.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/io.h"
#include "base/json.h"
#include "base/path.h"
#include "base/private_dirs.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "playback/container/mkv_head.h"
#include "playback/container/mp4_reader.h"

namespace vc::playback {

namespace {

// Cues may list only some of a file's keyframes, so a gap above 20 s rejects them and lookup goes
// on to a scan.
constexpr auto kCuesGap = std::chrono::seconds(20);
constexpr auto kPacketsGap = std::chrono::hours(24);
constexpr auto kScanLimit = std::chrono::seconds(1800);

std::string extension(std::string_view path) {
  // Only the last path component counts, so a dot in a folder name gives no extension:
  // "/a.b/Film.MKV" gives ".mkv", "/a.b/film" gives "".
  auto slash = path.find_last_of("/\\");
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return to_lower_ascii(name.substr(dot));
}

bool has_cues(std::string_view path) {
  std::string ext = extension(path);
  return ext == ".mkv" || ext == ".webm";
}

bool has_sample_tables(std::string_view path) {
  std::string ext = extension(path);
  return ext == ".mp4" || ext == ".m4v" || ext == ".mov";
}

// A time of scale ticks a second as FFprobe's packet listing gives it
// (seconds to six decimals) and the scan reads it back (a microsecond short
// now and then), so a list read from the file's own index is the one a scan
// of the same file stores.
int64_t listed_us(int64_t ticks, int64_t scale) {
  // 1001 ticks at scale 24000 print as "0.041708" and come back as 41708, or 41707 if the product
  // lands just below, as the cast drops the fraction. Rounding here would break the match with a
  // scan's list.
  double seconds = static_cast<double>(ticks) * (1.0 / scale);
  double shown = std::strtod(fmt::format("{:.6f}", seconds).c_str(), nullptr);
  return static_cast<int64_t>(shown * 1e6);
}

// Writes data under a temporary name and renames it to path without
// waiting for the disk: a crash may leave the file short, which reads as a
// bad index.
Status write_unsynced(const std::string& path, std::string_view data) {
  static std::atomic<uint64_t> counter{0};
  std::string tmp =
      path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  // O_EXCL refuses a name that already exists; the process id and counter keep writers of the same
  // key from sharing a temporary file.
  io::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::from_errno(errno, "create " + tmp));
  io::FdWriter w(std::move(fd));
  Status st = w.write(data);
  w.fd().reset();
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = fail(Error::from_errno(errno, "rename " + tmp));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace

std::string keyframes_key(std::string_view path, int64_t size, std::string_view mod_time) {
  std::string text(path);
  // The NUL keeps the fields apart: without it, path "/a1" with size 2 and path "/a" with size 12
  // would hash the same text.
  text += '\0';
  text += std::to_string(size);
  text += '\0';
  text += mod_time;
  return crypto::hex_encode(crypto::sha256(text).substr(0, 12));
}

Result<std::vector<int64_t>> check_keyframes(std::vector<int64_t> list, Duration max_gap) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  if (list.size() < 2) return fail(Error::invalid("fewer than two keyframes listed"));
  for (size_t i = 1; i < list.size(); ++i) {
    // Widened before the step from µs to ns, which could overflow 64 bits. With a 20 s limit, a
    // gap of 20,000,000 µs passes and 20,000,001 µs fails.
    __int128 gap_ns = static_cast<__int128>(list[i] - list[i - 1]) * 1000;
    if (gap_ns > max_gap.count()) {
      return fail(Error::invalid(fmt::format("no keyframe listed between {:.1f}s and {:.1f}s",
                                             static_cast<double>(list[i - 1]) / 1e6,
                                             static_cast<double>(list[i]) / 1e6)));
    }
  }
  return list;
}

NearestKeyframe nearest_keyframe(std::span<const int64_t> list, int64_t t, int64_t tolerance) {
  auto n = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), t) - list.begin());
  NearestKeyframe best;
  // Starting one above the tolerance lets a keyframe exactly that far away count. The strict
  // comparison below keeps the earlier of two equals: for {0, 2000}, t 1000 and tolerance 1000,
  // index 0 wins. The list must be ascending; an empty one leaves within false.
  int64_t best_distance = tolerance + 1;
  for (size_t i : {n - 1, n}) {
    if (i >= list.size()) continue;  // n - 1 wraps for n == 0
    int64_t d = list[i] > t ? list[i] - t : t - list[i];
    if (d < best_distance) {
      best_distance = d;
      best.index = i;
    }
  }
  best.within = best_distance <= tolerance;
  return best;
}

KeyframeIndex& keyframes_off() {
  static KeyframesOff off;
  return off;
}

Keyframes::Keyframes(std::string ffprobe, std::string dir, log::Logger log,
                     std::shared_ptr<Mp4TableShelf> shelf)
    : probe_(std::move(ffprobe)),
      dir_(std::move(dir)),
      log_(std::move(log)),
      shelf_(std::move(shelf)) {
  // Scans waiting for the slot must hear that the store closed.
  wake_on_close_ = cancel_.context().on_done([this] {
    // Taking the lock stops the wake-up from falling between a scan's check of its wait condition
    // and its going to sleep, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

Keyframes::~Keyframes() {
  close();
}

void Keyframes::close() {
  // Cancelling comes first, or the join would sit out a running scan and those queued behind it.
  // The tasks use this object's members, so the destructor goes through here too.
  cancel_.cancel();
  scans_.join();
}

Result<KeyframeList> Keyframes::get(const Context& ctx, const std::string& path, int64_t size,
                                    const std::string& mod_time) {
  return lookup(ctx, path, size, mod_time, std::nullopt);
}

Result<KeyframeList> Keyframes::get_from(const Context& ctx, const std::string& path, int64_t size,
                                         const std::string& mod_time, int64_t start_us) {
  return lookup(ctx, path, size, mod_time, start_us);
}

Result<KeyframeList> Keyframes::lookup(const Context& ctx, const std::string& path, int64_t size,
                                       const std::string& mod_time,
                                       std::optional<int64_t> start_us) {
  std::string key = keyframes_key(path, size, mod_time);
  if (auto hit = mem_.get(key)) return *hit;
  {
    // Checked before the disk and the file's own index, so repeated requests during a scan don't
    // read them again.
    std::lock_guard lock(mu_);
    if (scanning_.contains(key)) return fail(kKeyframeScanInProgress);
  }
  // Any failure to load, be it a missing file, bad JSON or an empty list, counts as a miss and the
  // list is made anew.
  if (auto stored = load(key)) {
    auto list = std::make_shared<const std::vector<int64_t>>(std::move(*stored));
    mem_.set(key, list);
    return KeyframeList(list);
  }
  // A file whose own index lists its keyframes needs no scan: its first
  // play is a VOD play as every later one is.
  if (has_cues(path) || has_sample_tables(path)) {
    auto own =
        has_cues(path) ? from_cues(ctx, path, start_us) : from_sample_tables(ctx, path, start_us);
    if (own) {
      // Read again at little cost when lost, so the play does not wait for
      // the disk to take it.
      store(key, *own, false);
      auto list = std::make_shared<const std::vector<int64_t>>(std::move(*own));
      mem_.set(key, list);
      return KeyframeList(list);
    }
    log_.info("no usable keyframe index; scanning the file",
              {{"path", path}, {"reason", own.error().message()}});
  }
  // The lock was free while the file was read, so another caller may have queued this key
  // meanwhile; the second check keeps one task per key. Once the store is closed, no task is
  // added.
  std::lock_guard lock(mu_);
  if (!scanning_.contains(key) && !cancel_.context().done()) {
    scanning_.insert(key);
    scans_.spawn([this, key, path] { scan(key, path); });
  }
  return fail(kKeyframeScanInProgress);
}

Result<std::vector<int64_t>> Keyframes::load(const std::string& key) const {
  if (dir_.empty()) return fail(Error::not_found("no keyframe folder"));
  auto text = TRY(io::read_file(path::join(dir_, key + ".json")));
  auto list = json::decode<std::vector<int64_t>>(text);
  if (!list || list->empty()) return fail(Error::invalid("bad keyframe cache"));
  return std::move(*list);
}

void Keyframes::store(const std::string& key, const std::vector<int64_t>& list, bool synced) const {
  if (dir_.empty()) return;
  // A lost store only costs a scan later. Owner-only, like the rest of
  // the data folder.
  if (!io::make_private_dirs(dir_)) return;
  std::string target = path::join(dir_, key + ".json");
  if (synced) {
    (void)io::write_file_atomic(target, json::encode(list), 0600);
    return;
  }
  (void)write_unsynced(target, json::encode(list));
}

Result<std::vector<int64_t>> Keyframes::from_cues(const Context& ctx, const std::string& path,
                                                  std::optional<int64_t> start_us) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno, "open " + path));
  io::FdReaderAt r(fd.get());
  auto times = TRY(matroska_keyframes(r));
  int64_t start = start_us ? *start_us : TRY(probe_.start_time(ctx, path));
  // Converted first and made relative after, since the rounding belongs to the absolute time:
  // 2,500,000,000 ns becomes 2,500,000 µs, and with a start of 500,000 the keyframe is at
  // 2,000,000.
  for (auto& t : times) t = listed_us(t, 1'000'000'000) - start;
  return check_keyframes(std::move(times), kCuesGap);
}

Result<std::vector<int64_t>> Keyframes::from_sample_tables(const Context& ctx,
                                                           const std::string& path,
                                                           std::optional<int64_t> start_us) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno, "open " + path));
  struct stat st {};
  // Asked of the open descriptor, not the path, so the size and modification time shelved below
  // belong to the file whose tables are read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno, "stat " + path));
  io::FdReaderAt r(fd.get());
  auto tables = TRY(read_mp4(r, st.st_size));
  auto keys = TRY(mp4_keyframes(tables));
  int64_t start = start_us ? *start_us : TRY(probe_.start_time(ctx, path));
  std::vector<int64_t> times;
  times.reserve(keys.pts.size());
  for (int64_t pts : keys.pts) times.push_back(listed_us(pts, keys.scale) - start);
  // The tables list every keyframe, as a scan does: any gap is the file's.
  auto list = TRY(check_keyframes(std::move(times), kPacketsGap));
  // The play that asked packages the file next, from these very tables.
  if (shelf_) {
    shelf_->keep(
        {.path = path,
         .size = st.st_size,
         .mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec},
        std::move(tables));
  }
  return list;
}

void Keyframes::scan(std::string key, std::string path) {
  const Context& store_ctx = cancel_.context();
  bool got_slot = false;
  {
    std::unique_lock lock(mu_);
    // Waits for a free slot or for the store to close; closing wins if both hold, and the scan
    // then only takes its key off the set.
    cv_.wait(lock, [&] { return !slot_taken_ || store_ctx.done(); });
    if (!store_ctx.done()) {
      slot_taken_ = true;
      got_slot = true;
    }
  }
  if (got_slot) {
    // The limit starts once the slot is held, so time spent queueing doesn't count against it.
    CancelSource limit(store_ctx, kScanLimit);
    auto began = std::chrono::steady_clock::now();
    auto list = probe_.keyframes(limit.context(), path);
    if (list) list = check_keyframes(std::move(*list), kPacketsGap);
    if (!list) {
      // A scan ended by closing the store is not logged as a failure; one that ran into its time
      // limit is.
      if (!store_ctx.done()) {
        log_.warn("keyframe scan failed", {{"path", path}, {"err", list.error().message()}});
      }
    } else {
      size_t count = list->size();
      // The list is stored and remembered before the key leaves scanning_ below. In the other
      // order, a lookup in between could find neither and queue a second scan.
      store(key, *list, true);
      mem_.set(key, std::make_shared<const std::vector<int64_t>>(std::move(*list)));
      auto took =
          std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
      log_.info("keyframe scan finished",
                {{"path", path}, {"keyframes", count}, {"took", Duration(took)}});
    }
  }
  std::lock_guard lock(mu_);
  // Only the holder gives the slot back; a task that never got it would otherwise free the slot
  // under a running scan. The key goes in either case, so a later lookup can try again after a
  // failure.
  if (got_slot) slot_taken_ = false;
  scanning_.erase(key);
  cv_.notify_all();
}

}  // namespace vc::playback
