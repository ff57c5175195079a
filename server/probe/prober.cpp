// The FFprobe runs: three JSON operations under a time-out and two streamed
// packet listings.
#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "ffexec/ffexec.h"
#include "probe/probe.h"
#include "probe/report.h"

namespace vc::probe {
namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(60);
constexpr size_t kMaxLine = 64 * 1024;

// A file name that begins with "-" would be read as an option where the
// path is a bare argument; "./" in front names the same file.
std::string as_input(const std::string& path) {
  if (!path.empty() && path.front() == '-') return "./" + path;
  return path;
}

// Lines of a child's output, each at most kMaxLine bytes.
class LineReader {
 public:
  explicit LineReader(io::Reader& r) : r_(r) {}
  // The next line without its end; nothing at the end of the output.
  Result<std::optional<std::string>> next() {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (buf_.size() - pos_ > kMaxLine)
        return fail(Error(ErrorKind::TooLarge, "read ffprobe output: line longer than 64 KiB"));
      buf_.erase(0, pos_);
      pos_ = 0;
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string>();
        return std::optional<std::string>(std::exchange(buf_, {}));
      }
      char chunk[16384];
      size_t n = TRY(r_.read(chunk));
      if (n == 0) eof_ = true;
      buf_.append(chunk, n);
    }
  }

 private:
  io::Reader& r_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Microseconds as seconds with six decimals, exactly.
std::string six_decimals(int64_t us) {
  bool neg = us < 0;
  uint64_t a = neg ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  return fmt::format("{}{}.{:06}", neg ? "-" : "", a / 1000000, a % 1000000);
}

}  // namespace

Duration Prober::effective_timeout() const {
  return timeout_ > Duration::zero() ? timeout_ : kDefaultTimeout;
}

Result<std::string> Prober::run(const Context& ctx, std::vector<std::string> args) {
  const Duration limit = effective_timeout();
  CancelSource sub(ctx, limit);
  auto cmd = ffexec::command(sub.context(), bin(), std::move(args));
  ffexec::Captured got = cmd->output();
  if (got.status) return std::move(got.out);

  Error err = std::move(got.status).error();
  if (sub.context().done()) {
    // Only our own deadline can end the derived context while the caller's
    // is still running.
    if (!ctx.done())
      return fail(Error(kDeadlineExceeded)
                      .wrap(fmt::format("ffprobe timed out after {}", format_duration(limit)))
                      .with_kind(ErrorKind::Timeout));
    Error cause = ctx.err().value_or(Error(kCanceled));
    return fail(std::move(cause).wrap("ffprobe"));
  }
  std::string tail = cmd->tail().string();
  if (err.as<ffexec::ExitError>() && !tail.empty())
    return fail(std::move(err).with_message("ffprobe: " + ffexec::first_line(tail)));
  return fail(std::move(err).wrap("ffprobe"));
}

Probes& prober_off() {
  static ProberOff off;
  return off;
}

Result<MediaInfo> Prober::probe(const Context& ctx, const std::string& path) {
  std::string out = TRY(run(ctx, {"-v", "error", "-print_format", "json", "-show_format",
                                  "-show_streams", "-show_chapters", "-i", path}));
  auto report = TRY(parse_report(out));
  return reduce(report);
}

Result<std::vector<Chapter>> Prober::chapters(const Context& ctx, const std::string& path) {
  std::string out =
      TRY(run(ctx, {"-v", "error", "-print_format", "json", "-show_chapters", "-i", path}));
  auto report = TRY(parse_report(out));
  return chapters_of(report);
}

Result<int64_t> Prober::start_time(const Context& ctx, const std::string& path) {
  std::string out = TRY(run(ctx, {"-v", "error", "-print_format", "json", "-show_entries",
                                  "format=start_time", "-i", path}));
  auto report = TRY(parse_report(out));
  return start_us_of(report);
}

Result<int64_t> Prober::reorder_delay_us(const Context& ctx, const std::string& path) {
  std::string out = TRY(run(ctx, {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=has_b_frames,avg_frame_rate", "-of",
                                  "default=noprint_wrappers=1", as_input(path)}));
  int64_t depth = 0;
  double rate = 0;
  for (const std::string& whole : split(out, '\n')) {
    std::string_view line = trim(whole);
    if (line.starts_with("has_b_frames="))
      depth = static_cast<int64_t>(read_number(line.substr(13)).value_or(0));
    if (line.starts_with("avg_frame_rate=")) {
      auto f = split(line.substr(15), '/');
      const double num = f.empty() ? 0 : read_number(f[0]).value_or(0);
      const double den = f.size() > 1 ? read_number(f[1]).value_or(0) : 1;
      if (num > 0 && den > 0) rate = num / den;
    }
  }
  if (depth <= 0 || rate <= 0) return 0;
  return round_half_away(static_cast<double>(depth) * 1e6 / rate);
}

Result<std::vector<int64_t>> Prober::keyframes(const Context& ctx, const std::string& path) {
  // Ends FFprobe early when reading its output fails.
  CancelSource sub(ctx);
  // "-o pipe:1" has FFprobe write through its own buffered output: on
  // standard output it writes each packet's line on its own, which for a
  // long film costs a third more time than the listing itself.
  auto cmd = ffexec::command(
      sub.context(), bin(),
      {"-v", "error", "-select_streams", "v:0", "-show_entries",
       "packet=pts_time,flags:format=start_time", "-of", "csv", "-o", "pipe:1", as_input(path)});
  auto out = TRY(cmd->stdout_pipe());
  TRY_WRAP(cmd->start(), "ffprobe");

  std::vector<int64_t> keys;
  int64_t start = 0;
  LineReader lines(*out);
  std::optional<Error> read_err;
  for (;;) {
    auto line = lines.next();
    if (!line) {
      read_err = std::move(line).error();
      break;
    }
    if (!*line) break;
    auto f = split(**line, ',');
    if (f.size() >= 3 && f[0] == "packet" && f[2].starts_with("K")) {
      if (auto t = read_number(f[1])) keys.push_back(cut_toward_zero(*t * 1e6));
    } else if (f.size() >= 2 && f[0] == "format") {
      if (auto t = read_number(f[1])) start = cut_toward_zero(*t * 1e6);
    }
  }
  if (read_err) sub.cancel();
  out.reset();
  Status st = cmd->wait();
  if (read_err) return fail(std::move(*read_err).wrap("ffprobe"));
  if (!st) return fail(std::move(st).error().wrap("ffprobe"));
  for (auto& k : keys) k -= start;
  return keys;
}

Status Prober::video_packets(const Context& ctx, const std::string& path, int64_t start_us,
                             int64_t end_us, const std::function<bool(const Packet&)>& fn) {
  CancelSource sub(ctx);
  std::string interval = six_decimals(start_us) + "%" + six_decimals(end_us);
  auto cmd = ffexec::command(
      sub.context(), bin(),
      {"-v", "error", "-select_streams", "v:0", "-read_intervals", interval, "-show_entries",
       "packet=pts_time,dts_time,flags", "-of", "csv=p=0", as_input(path)});
  auto out = TRY(cmd->stdout_pipe());
  TRY_WRAP(cmd->start(), "ffprobe");

  bool stopped = false;
  std::optional<Error> read_err;
  LineReader lines(*out);
  // How much later than its decode time a picture of a stream that tells
  // none shows, once known.
  std::optional<int64_t> shown_after_us;
  for (;;) {
    auto line = lines.next();
    if (!line) {
      read_err = std::move(line).error();
      break;
    }
    if (!*line) break;
    auto f = split(**line, ',');
    if (f.size() < 3) continue;
    std::optional<int64_t> dts;
    if (auto d = read_number(f[1])) dts = round_half_away(*d * 1e6);
    // AVI tells no presentation time, only each packet's decode time (its
    // slot in the stream's frame order), which stream copy keeps as the
    // presentation time too: the packet is timed by it. Pictures stored
    // out of order (B-frames), which only a converted play takes, show as
    // the decoder gives them out: a keyframe, which shows after every
    // picture decoded before it, the decoder's reorder delay later.
    std::optional<int64_t> pts = dts;
    if (auto t = read_number(f[0])) {
      pts = round_half_away(*t * 1e6);
    } else if (pts) {
      if (!shown_after_us) shown_after_us = reorder_delay_us(ctx, path).value_or(0);
      *pts += *shown_after_us;
    }
    if (!pts) continue;
    Packet p{*pts, dts, f[2].starts_with("K")};
    if (!fn(p)) {
      stopped = true;
      break;
    }
  }
  if (stopped || read_err) sub.cancel();
  out.reset();
  Status st = cmd->wait();
  if (stopped) return ok();
  if (read_err) return fail(std::move(*read_err).wrap("ffprobe"));
  if (ctx.done()) return fail(ctx.err().value_or(Error(kCanceled)).wrap("ffprobe"));
  if (!st) {
    Error err = std::move(st).error();
    std::string tail = cmd->tail().string();
    if (!tail.empty()) return fail(std::move(err).wrap("ffprobe: " + ffexec::first_line(tail)));
    return fail(std::move(err).wrap("ffprobe"));
  }
  return ok();
}

}  // namespace vc::probe
