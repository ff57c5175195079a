/*
 * Turns FFmpeg's black-picture and silence output into commercial breaks and stores them for the
 * candidate recordings. ad_pass runs FFmpeg while read_ad_evidence parses its output into
 * stretches, which ad_breaks pairs into boundaries and chains into breaks. detect_ad_breaks puts
 * both under the gate, detect sets the time limit for one file, and run_once stores the result if
 * the file did not change meanwhile. run starts run_once as a background task, one at a time, by
 * timer or after events. The error from ad_pass steers the rest: kAdUnreadable marks the file as
 * done, another error ends the pass.
 */
#include "segments/ad_breaks.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>

#include "base/json.h"
#include "db/queries.h"
#include "events/events.h"
#include "ffexec/ffexec.h"
#include "probe/probe.h"
#include "segments/segment_store.h"
#include "segments/signal.h"

namespace vc::segments {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMatchFinished = "match.finished";
// Files taken from one candidate list before run_once asks for a new one.
constexpr size_t kBatch = 50;

// The detectors' constants, in seconds.
constexpr double kLongestBlack = 2.0;
// How far a silence may miss the black picture on either side: black from 600.0 to 600.4 accepts a
// silence that ends at 599.5 or later and starts at 600.9 or earlier.
constexpr double kSlack = 0.5;
constexpr double kClosest = 2.0;
// The two limits are the smallest and largest multiple, 15 and 90, widened by kGapSlack; change
// them together.
constexpr double kShortestGap = 13.0;
constexpr double kLongestGap = 92.0;
constexpr double kGapStep = 15.0;
constexpr double kGapSlack = 2.0;
constexpr double kShortestBreak = 30.0;
constexpr double kLongestBreak = 360.0;

bool digit(char c) {
  return c >= '0' && c <= '9';
}

// Digits from i; false when there are none.
bool digits(std::string_view s, size_t& i) {
  const size_t from = i;
  while (i < s.size() && digit(s[i])) ++i;
  return i > from;
}

// -?\d+(\.\d+)?(e[-+]?\d+)? over the whole text.
bool number_shaped(std::string_view s) {
  // The text must match from end to end, so "1.", ".5", "1E3" and "nan" are refused.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits(s, i)) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits(s, i)) return false;
  }
  if (i < s.size() && s[i] == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!digits(s, i)) return false;
  }
  return i == s.size();
}

bool literal(std::string_view s, size_t& i, std::string_view word) {
  // i moves on a match and stays put otherwise, so a caller can try another form at the same
  // place. It must not lie past the end of s, where substr throws.
  if (s.substr(i, word.size()) != word) return false;
  i += word.size();
  return true;
}

bool spaces(std::string_view s, size_t& i) {
  const size_t from = i;
  while (i < s.size() && s[i] == ' ') ++i;
  return i > from;
}

// frame:N pts:(-?N|NOPTS) pts_time:(number|NOPTS)
bool frame_header(std::string_view s) {
  size_t i = 0;
  if (!literal(s, i, "frame:") || !digits(s, i) || !spaces(s, i) || !literal(s, i, "pts:"))
    return false;
  // NOPTS is tried first; if it does not match, i still stands at the number.
  if (!literal(s, i, "NOPTS")) {
    if (i < s.size() && s[i] == '-') ++i;
    if (!digits(s, i)) return false;
  }
  if (!spaces(s, i) || !literal(s, i, "pts_time:")) return false;
  const std::string_view rest = s.substr(i);
  return rest == "NOPTS" || number_shaped(rest);
}

bool key_char(char c) {
  return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '.';
}

// [A-Za-z0-9_.]+=[^=]* split at the "="; none otherwise.
std::optional<std::pair<std::string_view, std::string_view>> key_value(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && key_char(s[i])) ++i;
  // An empty key is refused, an empty value is not: "key=" gives an empty value.
  if (i == 0 || i >= s.size() || s[i] != '=') return std::nullopt;
  const std::string_view value = s.substr(i + 1);
  if (value.find('=') != std::string_view::npos) return std::nullopt;
  return std::pair{s.substr(0, i), value};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The line's first 80 characters double-quoted, escaped.
std::string quoted(std::string_view line) {
  std::string out = "\"";
  // The cut comes before the escaping, so the result can hold more than 80 characters between its
  // quotes.
  for (char c : line.substr(0, 80)) {
    // Unsigned, so that bytes from 0x80 up do not compare below 0x20 where char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One kind's stretches as the lines open and close them.
struct Stretches {
  // Refers to a vector of the evidence, which must outlive this object.
  std::vector<QuietSpan>& out;
  bool open = false;
  double start = 0;
  // A second start with no end between replaces the first.
  void begin(double v) {
    open = true;
    start = v;
  }
  void end(double v) {
    // An end with nothing open, or before its start, stores nothing and still closes: start 5, end
    // 4, end 6 gives no stretch.
    if (open && v >= start) out.push_back({start, v});
    open = false;
  }
};

// Lines of a reader, each at most kMaxAdLine bytes.
class Lines {
 public:
  // The extra byte leaves room for the newline of a line that is exactly kMaxAdLine long.
  explicit Lines(io::Reader& r) : r_(r) { buf_.resize(kMaxAdLine + 1); }
  // The next line; none at the end.
  Result<std::optional<std::string_view>> next() {
    // The view returned points into buf_ and holds until the next call, which may move or
    // overwrite those bytes.
    for (;;) {
      const std::string_view have(buf_.data() + pos_, len_ - pos_);
      if (const size_t nl = have.find('\n'); nl != std::string_view::npos) {
        pos_ += nl + 1;
        std::string_view line = have.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return std::optional(line);
      }
      if (have.size() > kMaxAdLine) return fail(Error::invalid("metadata line too long"));
      // A last line without a newline is handed out once; moving pos_ to the end makes the next
      // call report none.
      if (eof_) {
        if (have.empty()) return std::optional<std::string_view>{};
        pos_ = len_;
        return std::optional(have);
      }
      // Room for more: move what is left to the front.
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                buf_.begin() + static_cast<std::ptrdiff_t>(len_), buf_.begin());
      len_ -= pos_;
      pos_ = 0;
      if (len_ == buf_.size()) return fail(Error::invalid("metadata line too long"));
      const size_t n = TRY(r_.read(std::span<char>(buf_.data() + len_, buf_.size() - len_)));
      // The buffer has at least one free byte here, so a read of 0 means the end of the stream and
      // not a full buffer.
      if (n == 0) eof_ = true;
      len_ += n;
    }
  }

 private:
  io::Reader& r_;
  std::vector<char> buf_;
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

double nearest_step(double gap) {
  return std::round(gap / kGapStep) * kGapStep;  // halves away from zero
}

// A gap of 46 s is 1 s from 45 and fits; 25 s is 5 s from 30 and does not. 105 s is an exact
// multiple but lies over the longest gap.
bool break_gap(double gap) {
  return gap >= kShortestGap && gap <= kLongestGap &&
         std::abs(gap - nearest_step(gap)) <= kGapSlack;
}

}  // namespace

Result<AdEvidence> read_ad_evidence(io::Reader& r) {
  AdEvidence ev;
  // Both write straight into ev, so a stretch still open when the lines end is simply never
  // stored.
  Stretches black{ev.black}, silence{ev.silence};
  Lines lines(r);
  for (;;) {
    auto got = TRY(lines.next());
    if (!got) break;
    const std::string_view line = *got;
    if (frame_header(line)) continue;
    auto kv = key_value(line);
    // An empty line ends up here too and fails the whole read.
    if (!kv) return fail(Error::invalid(fmt::format("garbled metadata line {}", quoted(line))));
    const auto [key, value] = *kv;
    Stretches* kind = nullptr;
    bool starts = false;
    if (key == "lavfi.black_start" || key == "lavfi.black_end") {
      kind = &black;
      starts = key == "lavfi.black_start";
    } else if (key == "lavfi.silence_start" || key == "lavfi.silence_end") {
      kind = &silence;
      starts = key == "lavfi.silence_start";
    } else {
      // Other keys, such as the durations, are passed over.
      continue;
    }
    const std::string low = lower(value);
    // The shape is checked first because from_chars would also accept words such as "inf" and
    // "nan".
    if (number_shaped(value)) {
      double v = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      // A negative number or one out of range, such as 1e999, costs the open stretch but not the
      // whole read.
      if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(v) || v < 0) {
        kind->open = false;
        continue;
      }
      if (starts)
        kind->begin(v);
      else
        kind->end(v);
      if (ev.black.size() > kMaxAdStretches || ev.silence.size() > kMaxAdStretches)
        return fail(Error::invalid("too many ad boundaries"));
    } else if (low == "nan" || low == "inf" || low == "-inf" || low == "nopts") {
      // The moment is unknown, so the stretch is given up and a later end finds nothing open.
      kind->open = false;
    } else {
      return fail(Error::invalid(fmt::format("garbled metadata line {}", quoted(line))));
    }
  }
  return ev;
}

// Both lists must be in time order, since the search for a matching silence moves forward only.
// The first loop collects boundaries, the second joins them into chains.
std::vector<playback::Segment> ad_breaks(std::span<const QuietSpan> black,
                                         std::span<const QuietSpan> silence) {
  std::vector<double> bounds;
  size_t cur = 0;
  for (const QuietSpan& b : black) {
    if (b.end - b.start > kLongestBlack) continue;
    while (cur < silence.size() && silence[cur].end < b.start - kSlack) ++cur;
    // No silence is left, so no later black stretch can match either.
    if (cur == silence.size()) break;
    // This silence comes too late for this black stretch but may fit the next, so cur stays.
    if (silence[cur].start > b.end + kSlack) continue;
    // The boundary is the middle of the black picture, whatever the silence spans: 600.0 to 600.4
    // gives 600.2.
    const double mid = (b.start + b.end) / 2;
    if (!bounds.empty() && mid - bounds.back() <= kClosest) continue;
    bounds.push_back(mid);
  }
  std::vector<playback::Segment> out;
  // Written as i + 2 because size() - 2 would wrap around with fewer than two boundaries.
  for (size_t i = 0; i + 2 < bounds.size();) {
    size_t m = i;
    while (m + 1 < bounds.size() && break_gap(bounds[m + 1] - bounds[m])) ++m;
    // Judged on the whole milliseconds it is stored as, so that a break of
    // exactly 30 s is not lost to the rounding of its two ends.
    const int64_t start_ms = std::llround(bounds[i] * 1000);
    const int64_t end_ms = std::llround(bounds[m] * 1000);
    const int64_t span_ms = end_ms - start_ms;
    // Three boundaries mean two steps from i to m. A chain over the longest break is dropped
    // whole, not shortened to fit.
    if (m - i >= 2 && span_ms >= std::llround(kShortestBreak * 1000) &&
        span_ms <= std::llround(kLongestBreak * 1000)) {
      out.push_back({.kind = "commercial",
                     .start_ms = start_ms,
                     .end_ms = end_ms,
                     .final = false,
                     .source = std::string(kAdSource),
                     .confidence = 0.99});
    }
    // The gap after m did not fit, so no chain can cross it, but m + 1 may open the next one.
    i = m + 1;
  }
  return out;
}

Duration ad_timeout(int64_t duration_ms, int64_t size) {
  // A length of zero or less counts as unknown. 3,600,000,000 bytes then stand for 3600 s and give
  // 4 h; under one megabyte leaves the bare 2 h.
  const Duration length = duration_ms > 0 ? Duration(std::chrono::milliseconds(duration_ms))
                                          : Duration(std::chrono::seconds(size / 1'000'000));
  return 2 * length + Duration(2h);
}

std::vector<std::string> ad_pass_args(const std::string& path) {
  // The "?" in each map lets a file without that stream through. Both filters print to standard
  // output, while the null format throws the decoded media away, so the pipe carries their lines.
  return ffexec::ffmpeg_args(
      {"-threads", "1", "-filter_threads", "1", "-i", path, "-map", "0:v:0?", "-map", "0:a:0?",
       "-vf",
       "scale=64:-2,blackdetect=d=0.04:pic_th=0.98:pix_th=0.04,metadata=print:file='pipe\\:1':"
       "direct=1",
       "-af", "silencedetect=n=-45dB:d=0.05,ametadata=print:file='pipe\\:1':direct=1", "-threads",
       "1", "-f", "null", "-"});
}

Result<AdEvidence> ad_pass(const Context& ctx, const std::string& ffmpeg, const std::string& path,
                           Duration timeout, bool low_priority) {
  // FFmpeg runs under this context, which ends with ctx, at the timeout or by the cancel below.
  CancelSource bounded(ctx, timeout);
  auto cmd =
      ffexec::command(bounded.context(), ffmpeg.empty() ? "ffmpeg" : ffmpeg, ad_pass_args(path));
  cmd->low_priority = low_priority;
  auto pipe = TRY(cmd->stdout_pipe());
  if (auto st = cmd->start(); !st)
    return fail(Error(kCouldNotRunFfmpeg)
                    .with_message(fmt::format("could not run ffmpeg: {}", st.error().message())));
  // The output is read to its end before the wait, or FFmpeg would block on a full pipe.
  auto ev = read_ad_evidence(*pipe);
  if (!ev) bounded.cancel();  // kills FFmpeg
  Status waited = cmd->wait();
  pipe.reset();
  // Asked first, so that a stop from the caller or the gate is not blamed on the recording.
  if (ctx.done()) return fail(ctx.err().value_or(Error(kCanceled)));
  // Must come before the timeout check: the cancel after a failed read ends the bounded context
  // too and would pass for a timeout.
  if (!ev)
    return fail(
        Error(kAdUnreadable)
            .with_message(fmt::format("{}: {}", kAdUnreadable.message, ev.error().message())));
  if (bounded.context().done()) {
    // 9015 s is shown as 2h30m15s.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    return fail(Error(kAdUnreadable)
                    .with_message(fmt::format("{}: not done after {}h{}m{}s", kAdUnreadable.message,
                                              secs / 3600, secs / 60 % 60, secs % 60)));
  }
  if (!waited) {
    const std::string tail = cmd->tail().string();
    // Decides whose fault the failure is. kCouldNotRunFfmpeg ends the pass in run_once and leaves
    // the file to be tried again.
    if (!ffexec::ran_on_file(waited.error(), tail))
      return fail(
          Error(kCouldNotRunFfmpeg)
              .with_message(fmt::format("could not run ffmpeg: {}", waited.error().message())));
    return fail(
        Error(kAdUnreadable)
            .with_message(fmt::format("{}: {}", kAdUnreadable.message, waited.error().message())));
  }
  return ev;
}

Result<std::vector<playback::Segment>> detect_ad_breaks(const Context& ctx,
                                                        const std::string& ffmpeg,
                                                        const std::string& path, Duration timeout,
                                                        const bgwork::Gate* gate) {
  if (timeout <= Duration::zero()) timeout = 2h;
  std::vector<playback::Segment> found;
  auto work = [&](const Context& c) -> Status {
    const AdEvidence ev = TRY(ad_pass(c, ffmpeg, path, timeout, true));
    // Assigned as a whole, so that a run started again by the gate replaces what an earlier one
    // left.
    found = ad_breaks(ev.black, ev.silence);
    return ok();
  };
  if (gate)
    TRY(gate->run(ctx, work));
  else
    TRY(work(ctx));
  return found;
}

// pool and bus are kept as plain pointers and must outlive the detector. Without a bus nothing is
// published and run goes by its timer alone.
AdDetector::AdDetector(AdStatements q, db::Pool* pool, events::Bus* bus, log::Logger log,
                       AdOptions opts)
    : q_(q), pool_(pool), bus_(bus), log_(std::move(log)), opts_(std::move(opts)) {}

Result<std::vector<playback::Segment>> AdDetector::detect(const Context& ctx,
                                                          const db::MediaFile& f) const {
  // Stays empty when the file has no probe or it does not parse; the file is then analysed all the
  // same.
  std::optional<probe::MediaInfo> info;
  if (f.probe)
    if (auto parsed = probe::parse(*f.probe)) info = std::move(*parsed);
  // A recording without a picture has no breaks to find.
  if (info && info->video.empty()) return std::vector<playback::Segment>{};
  // The stored length wins over the probed one; 0 makes ad_timeout go by the size.
  const int64_t duration = f.duration_ms.value_or(info ? info->duration_ms : 0);
  return detect_ad_breaks(ctx, opts_.ffmpeg, f.path, ad_timeout(duration, f.size),
                          opts_.gate.busy || !opts_.gate.dir.empty() ? &opts_.gate : nullptr);
}

Status AdDetector::run_once(const Context& ctx) {
  if (!opts_.candidates) return ok();
  for (;;) {
    if (ctx.done()) return fail(ctx.err().value_or(Error(kCanceled)));
    if (!enabled(ctx)) return ok();
    const auto files = TRY(opts_.candidates(ctx));
    if (files.empty()) return ok();
    size_t stored = 0;
    for (size_t i = 0; i < files.size() && i < kBatch; ++i) {
      const db::MediaFile& f = files[i];
      if (!enabled(ctx)) return ok();
      // Taken before the analysis, so the result is stored for the state of the file that was
      // looked at.
      const FileVersion version{.id = f.id, .mtime = f.mtime, .size = f.size};
      if (segments_analysed(ctx, q_.get<db::FileExtraQueries>(), version, kAdSource, kAdVersion))
        continue;
      auto found = detect(ctx, f);
      if (!found) {
        if (!found.error().is(kAdUnreadable)) return fail(found.error());
        log_.warn("could not look for ad breaks in a recording",
                  {{"file", f.path}, {"err", found.error()}});
        // The empty result is stored like any other, which keeps a bad recording from being run
        // again in each pass.
        found = std::vector<playback::Segment>{};
      }
      // A pass can take hours. A file rewritten or gone since then is skipped and stays unanalysed
      // for a later list.
      const db::MediaFile now = TRY(q_.get<db::MediaFileQueries>().get_media_file(ctx, f.id));
      if (now.mtime != f.mtime || now.size != f.size || now.status != "present") continue;
      if (!enabled(ctx)) return ok();
      TRY(replace_segments(ctx, pool_, q_, version, kAdSource, *found, kAdVersion));
      // run listens for this event too, so storing something leads to one more pass after the
      // delay; that ends once a pass stores nothing.
      if (bus_) bus_->publish(events::kLiveRecordingsChanged, json::object{});
      ++stored;
    }
    // Without this, a list whose files are all skipped would be read again without end.
    if (stored == 0) return ok();
  }
}

void AdDetector::run(const Context& ctx) {
  // Subscribed before the first pass, so that events during it are kept.
  events::Subscription sub = bus_ ? bus_->subscribe() : events::Subscription{};
  TaskSet tasks;
  std::mutex mu;
  std::optional<Status> ended;  // guarded by mu
  // Used by the loop's own thread alone, hence not guarded.
  bool running = false, again = false;
  auto due = std::chrono::steady_clock::now() + opts_.delay;
  bool timer = true;
  // Guarded by mu. The pass cancels it to end the loop's wait early.
  std::optional<CancelSource> waker;
  auto start_pass = [&] {
    running = true;
    tasks.spawn([&, ctx] {
      Status st = run_once(ctx);
      std::lock_guard lock(mu);
      ended = std::move(st);
      if (waker) waker->cancel();
    });
  };
  while (!ctx.done()) {
    std::optional<events::Event> ev;
    std::optional<Status> finished;
    {
      {
        // Done under one lock so that no ending is missed: a pass that ended earlier is seen here,
        // a later one finds the new waker.
        std::lock_guard lock(mu);
        waker.emplace(ctx);
        if (ended) waker->cancel();
      }
      const auto now = std::chrono::steady_clock::now();
      const Duration wait =
          timer ? Duration(std::max(due - now, std::chrono::steady_clock::duration{}))
                : Duration(std::chrono::hours(24));
      if (bus_) {
        ev = sub.next(waker->context(), wait);
      } else {
        waker->context().wait_for(wait);
      }
      std::lock_guard lock(mu);
      finished = std::exchange(ended, std::nullopt);
      waker.reset();
    }
    if (ctx.done()) break;
    // Takes all waiting events at once. While idle, each one that counts moves the due time back,
    // so a burst leads to one pass.
    for (; ev; ev = sub.try_next()) {
      if (ev->type != events::kLiveRecordingsChanged && ev->type != events::kLibraryChanged &&
          ev->type != kMatchFinished)
        continue;
      if (running) {
        again = true;
      } else {
        timer = true;
        due = std::chrono::steady_clock::now() + opts_.delay;
      }
    }
    // Handled after the events, so that one that came during the pass has set again by now.
    if (finished) {
      running = false;
      if (!*finished && !ctx.done()) log_.warn("ad analysis stopped", {{"err", finished->error()}});
      if (again) {
        again = false;
        timer = true;
        due = std::chrono::steady_clock::now() + opts_.delay;
      }
    }
    if (timer && std::chrono::steady_clock::now() >= due) {
      timer = false;
      if (running)
        again = true;
      else
        start_pass();
    }
  }
  // The task refers to locals of this function and must end before they go.
  tasks.join();
  std::lock_guard lock(mu);
  // A pass that ended after the loop's last look is reported here, more quietly since ctx is over.
  if (ended && !*ended) log_.debug("ad analysis stopped", {{"err", ended->error()}});
}

}  // namespace vc::segments
