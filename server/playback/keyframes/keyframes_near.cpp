#include "playback/keyframes/keyframes_near.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "base/worker.h"

namespace vc::playback {
namespace {

constexpr int64_t kBeforeWindowUs = 1'000;
constexpr int64_t kLongestBackUs = 12'000'000;
// How far before the time asked the reads for the keyframe before it start.
constexpr int64_t kBeforeReadBackUs[] = {0, 1'000'000, 4'000'000, kLongestBackUs};
constexpr int64_t kAfterWindowUs = 20'000'000;
// How far before a keyframe read with no decode time the read for it starts
// again.
constexpr int64_t kRereadBackUs = 1'000'000;
// Longer than any codec's reordering lets a picture show after one
// decoded later.
constexpr int64_t kReorderSpanUs = 1'000'000;

class ProberPackets final : public PacketSource {
 public:
  explicit ProberPackets(probe::Probes& prober) : prober_(prober) {}
  Result<int64_t> start_time(const Context& ctx, const std::string& path) override {
    return prober_.start_time(ctx, path);
  }
  Status video_packets(const Context& ctx, const std::string& path, int64_t from_us, int64_t to_us,
                       const std::function<bool(const probe::Packet&)>& fn) override {
    return prober_.video_packets(ctx, path, from_us, to_us, fn);
  }

 private:
  probe::Probes& prober_;
};

class ProbeFinder final : public KeyframeFinder {
 public:
  ProbeFinder(std::unique_ptr<PacketSource> source, std::string path, std::optional<int64_t> start,
              NearKeyframes* memo)
      : source_(std::move(source)), path_(std::move(path)), memo_(memo), start_(start) {}

  Result<Keyframe> at_or_before(const Context& ctx, int64_t t_us) override {
    return remembered(t_us, 'b', [&] { return probe_before(ctx, t_us); });
  }
  Result<Keyframe> at_or_after(const Context& ctx, int64_t t_us) override {
    return remembered(t_us, 'a', [&] { return probe_after(ctx, t_us); });
  }
  Result<int64_t> picture_at_or_before(const Context& ctx, int64_t t_us) override {
    auto got = remembered(t_us, 'p', [&] { return probe_picture(ctx, t_us); });
    if (!got) return fail(std::move(got).error());
    return got->us;
  }

 private:
  template <class Probe>
  Result<Keyframe> remembered(int64_t t_us, char kind, Probe&& probe) {
    std::string key;
    struct stat st {};
    if (memo_ != nullptr && ::stat(path_.c_str(), &st) == 0) {
      key = fmt::format("{}\x1f{}\x1f{}.{}\x1f{}\x1f{}", path_, st.st_size, st.st_mtim.tv_sec,
                        st.st_mtim.tv_nsec, kind, t_us);
      if (auto known = memo_->get(key)) {
        if (!*known) return fail(kErrNoKeyframeNear);
        return **known;
      }
    }
    Result<Keyframe> got = probe();
    if (!key.empty()) {
      if (got)
        memo_->set(key, *got);
      else if (got.error().is(kErrNoKeyframeNear))
        memo_->set(key, std::nullopt);
    }
    return got;
  }

  // A run that begins on the keyframe at or before a time is cut just
  // before it decodes, so its decode time must be known. A transport
  // stream's seek lands anywhere near the time asked, often past that
  // keyframe, and Matroska tells no decode time for the first packets after
  // a seek: the read starts further back until the keyframe is read in the
  // stream's flow. The file's first keyframe read with no decode time is
  // taken to decode at the file's start.
  Result<Keyframe> probe_before(const Context& ctx, int64_t t_us) {
    int64_t s = TRY(start_time(ctx));
    int64_t a = t_us + s;
    std::optional<probe::Packet> candidate;
    for (int64_t back : kBeforeReadBackUs) {
      const int64_t from = std::max(a - back, s);
      candidate.reset();
      TRY(source_->video_packets(ctx, path_, from, a + kBeforeWindowUs,
                                 [&](const probe::Packet& p) {
                                   if (p.key && p.pts_us <= a) candidate = p;
                                   return p.dts_us.value_or(p.pts_us) <= a;
                                 }));
      if (candidate && candidate->dts_us) break;
      if (from == s) {
        if (candidate) candidate->dts_us = std::min(candidate->pts_us, s);
        break;
      }
    }
    if (!candidate || a - candidate->pts_us > kLongestBackUs) return fail(kErrNoKeyframeNear);
    return keyframe(*candidate, s);
  }

  Result<Keyframe> probe_after(const Context& ctx, int64_t t_us) {
    int64_t s = TRY(start_time(ctx));
    int64_t a = t_us + s;
    std::optional<probe::Packet> found = TRY(first_keyframe_from(ctx, a, a + kAfterWindowUs));
    if (!found) return fail(kErrNoKeyframeNear);
    // A run of copied video ends before this keyframe decodes, so its lead
    // must be known. A look-up for a keyframe's own time (a window that is a
    // whole number of GOPs) has FFprobe seek right onto it, and Matroska
    // tells no decode time for the first packets after a seek: read again
    // from the keyframe before, so that this one is read in the stream's
    // flow. Its own time less a microsecond is no earlier in a file timed
    // in milliseconds, so the read starts a second before.
    if (!found->dts_us && found->pts_us > s) {
      auto again = TRY(first_keyframe_from(ctx, std::max(found->pts_us - kRereadBackUs, s),
                                           found->pts_us + kAfterWindowUs));
      if (again && again->pts_us == found->pts_us && again->dts_us) found = again;
    }
    return keyframe(*found, s);
  }

  // Every picture shown at or before t decodes by then: the read goes on
  // to the first packet decoded after t (with no decode times, as
  // Matroska's first packets after a seek, a reordering's span past t),
  // and starts further back, as the keyframe look-up's does, until it holds
  // the keyframe at or before t. The last picture shown at or before t in
  // that keyframe's GOP is the answer, kept as a keyframe without lead.
  Result<Keyframe> probe_picture(const Context& ctx, int64_t t_us) {
    const int64_t s = TRY(start_time(ctx));
    const int64_t a = t_us + s;
    std::optional<int64_t> key;
    std::vector<int64_t> shown;
    for (int64_t back : kBeforeReadBackUs) {
      const int64_t from = std::max(a - back, s);
      key.reset();
      shown.clear();
      // FFprobe ends its window at the first packet shown past it, which a
      // picture shown before may follow: the window reaches a reordering
      // past t.
      TRY(source_->video_packets(ctx, path_, from, a + kReorderSpanUs, [&](const probe::Packet& p) {
        if (p.pts_us <= a) {
          if (p.key) key = p.pts_us;
          shown.push_back(p.pts_us);
        }
        return p.dts_us ? *p.dts_us <= a : p.pts_us <= a + kReorderSpanUs;
      }));
      if (key || from == s) break;
    }
    if (!key || a - *key > kLongestBackUs) return fail(kErrNoKeyframeNear);
    int64_t last = *key;
    for (int64_t pts : shown)
      if (pts >= *key) last = std::max(last, pts);
    return Keyframe{.us = last - s};
  }

  // The first keyframe shown from `from` to `to` (absolute µs).
  Result<std::optional<probe::Packet>> first_keyframe_from(const Context& ctx, int64_t from,
                                                           int64_t to) {
    std::optional<probe::Packet> found;
    TRY(source_->video_packets(ctx, path_, from, to, [&](const probe::Packet& p) {
      // FFprobe may hand over a packet past the window's end; a keyframe
      // there is not near.
      if (p.pts_us > to) return false;
      if (p.key && p.pts_us >= from) {
        found = p;
        return false;
      }
      return true;
    }));
    return found;
  }

  static Keyframe keyframe(const probe::Packet& p, int64_t s) {
    return {.us = p.pts_us - s,
            .lead_us = std::max<int64_t>(0, p.pts_us - p.dts_us.value_or(p.pts_us))};
  }

  // Held for the whole FFprobe run, so two look-ups started together learn
  // the start time once.
  Result<int64_t> start_time(const Context& ctx) {
    std::lock_guard lock(mu_);
    if (!start_) start_ = TRY(source_->start_time(ctx, path_));
    return *start_;
  }

  const std::unique_ptr<PacketSource> source_;
  const std::string path_;
  NearKeyframes* const memo_;
  std::mutex mu_;
  std::optional<int64_t> start_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<KeyframeFinder> new_keyframe_finder(probe::Probes& prober, std::string path,
                                                    std::optional<int64_t> start_us,
                                                    NearKeyframes* memo) {
  return new_keyframe_finder(std::make_unique<ProberPackets>(prober), std::move(path), start_us,
                             memo);
}

std::unique_ptr<KeyframeFinder> new_keyframe_finder(std::unique_ptr<PacketSource> source,
                                                    std::string path,
                                                    std::optional<int64_t> start_us,
                                                    NearKeyframes* memo) {
  return std::make_unique<ProbeFinder>(std::move(source), std::move(path), start_us, memo);
}

EventStartPlan event_start_plan(const Context& ctx, KeyframeFinder& finder, int64_t wanted_ms,
                                Duration look_ahead, Duration budget) {
  CancelSource limit(ctx, budget);
  const Context& c = limit.context();
  int64_t s = wanted_ms * 1000;
  int64_t ahead_us = std::chrono::duration_cast<std::chrono::microseconds>(look_ahead).count();

  // The two look-ups run side by side; the one behind runs on a task joined
  // before the plan is made.
  std::optional<Result<Keyframe>> before;
  TaskSet before_task;
  if (wanted_ms > 0) before_task.spawn([&] { before = finder.at_or_before(c, s); });
  Result<Keyframe> after = finder.at_or_after(c, s + ahead_us);
  before_task.join();
  limit.cancel();

  EventStartPlan plan{.start_us = s};
  if (wanted_ms > 0) {
    if (!*before) return plan;
    plan.start_us = (*before)->us;
    plan.start_lead_us = (*before)->lead_us;
  }
  if (after) plan.first_end = *after;
  plan.placed = true;
  return plan;
}

}  // namespace vc::playback
