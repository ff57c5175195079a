/*
 * Turns embedded, sidecar and downloaded subtitles into WebVTT or ASS text, mostly by running
 * FFmpeg, and keeps converted tracks in a cache directory. A cached name counts only while the
 * ".src" file beside it repeats the size, modification time and path of its input. Conversions are
 * background jobs in a table keyed by output name, so callers who want the same name share one
 * run: start() makes the job, run() and convert() carry it out, get() waits and reads the result
 * back from disk. file() checks and repairs text files first and remembers those that failed,
 * while embedded_window() cuts out a time span as the whole track converts behind it.
 */
#include "playback/subtitles/converter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/io.h"
#include "base/log.h"
#include "base/text.h"
#include "ffexec/ffexec.h"
#include "playback/container/frame_times.h"
#include "playback/container/subtitle_shift.h"
#include "playback/container/webvtt.h"

namespace vc::playback {
namespace {

namespace fs = std::filesystem;

// Bounds how many outputs one prepare() job gives a single FFmpeg run.
constexpr size_t kMaxPrepared = 64;
// A cut is read from this far before the window, to catch cues that began earlier and still show.
// With the tail below, a window of 60 s to 90 s is read from 45 s to 95 s.
constexpr int64_t kWindowLeadUs = 15'000'000;
constexpr int64_t kWindowTailUs = 5'000'000;

// Digits come out lowest first, so each goes in at the front: 71 gives "z", then "1z". The do loop
// makes 0 come out as "0", not as an empty string.
std::string base36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  return out;
}

// Milliseconds of a µs time as seconds with three decimals ("75.000").
std::string seconds_text(int64_t us) {
  // The division drops the part below a millisecond, so 75'000'900 µs is also "75.000".
  return ffexec::seconds(us / 1000);
}

// The identity of an input: what must match for a cache file to count.
std::optional<std::string> identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                           static_cast<int64_t>(st.st_mtim.tv_nsec);
  // The modification time catches a rewrite of the same length, and the path catches another file
  // that takes over the same cache name.
  return fmt::format("{} {}\n{}", static_cast<int64_t>(st.st_size), mtime_ns, path);
}

std::string src_name(const std::string& name) {
  return name + ".src";
}

// Beside a cache name: the identity of the input whose conversion failed.
std::string failed_name(const std::string& name) {
  return name + ".failed";
}

// Beside a cache name: the repaired copy of its input.
std::string repaired_name(const std::string& name) {
  return name + ".in";
}

// How a subtitle file's bytes are to be read.
enum class TextBytes { Utf8, Cp1252, Damaged };

// Valid UTF-8 is read as it is. Bytes that are not, with no multi-byte
// sequence anywhere and no NUL, are an older single-byte encoding; anything
// else is UTF-8 with damage, repaired so the cues around it survive.
TextBytes classify(std::string_view bytes) {
  // "caf\xE9" alone is Cp1252: one invalid byte and no multi-byte sequence. If a valid "\xC3\xA9"
  // stands elsewhere in the file, the same byte means Damaged.
  bool invalid = false, multibyte = false;
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\0') return TextBytes::Damaged;
    // A length of 0 means no valid sequence starts here; stepping a single byte lets the scan pick
    // up again at the next good character.
    const size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      invalid = true;
      ++i;
      continue;
    }
    multibyte = multibyte || n > 1;
    i += n;
  }
  if (!invalid) return TextBytes::Utf8;
  return multibyte ? TextBytes::Damaged : TextBytes::Cp1252;
}

// The longest line of the text, in bytes.
size_t longest_line(std::string_view text) {
  // Only '\n' ends a line, so the '\r' of a CRLF ending is counted. Text without a newline is one
  // line.
  size_t longest = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const size_t len = end == std::string_view::npos ? text.size() : end;
    longest = std::max(longest, len);
    // Without the npos case, end + 1 would wrap to 0, remove nothing and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return longest;
}

// Whether a converted track holds any cue.
bool has_cues(std::string_view text, std::string_view format) {
  // The newline in the search ties the word to the start of a line, so that it does not count
  // inside other text.
  if (format == "ass") return text.find("\nDialogue:") != std::string_view::npos;
  return !parse_vtt(text).empty();
}

// Whether a subtitle file holds anything but white space and a byte-order mark.
bool has_text(std::string_view bytes) {
  // The five byte values are those of the UTF-8 and UTF-16 marks, skipped wherever they occur. NUL
  // and control bytes count as white space, so a UTF-16 file of nothing but spaces holds no text.
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b > ' ' && b != 0xEF && b != 0xBB && b != 0xBF && b != 0xFF && b != 0xFE) return true;
  }
  return false;
}

// A whole file of at most kMaxSubtitleBytes.
Result<std::string> read_subtitle(const std::string& path) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno, "open " + path));
  struct stat st {};
  // The size is taken from the open descriptor, so it belongs to the very file that is read. It is
  // checked again in the loop because the file may grow meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno, "stat " + path));
  if (st.st_size > kMaxSubtitleBytes) return fail(kSubtitleTooLarge);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > kMaxSubtitleBytes) return fail(kSubtitleTooLarge);
  }
  return out;
}

// The error_code overload reports failure without throwing, so this can run in destructors. A file
// that is already gone is no error, which convert() relies on after its renames.
void remove_quietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A new file in dir named prefix + random + suffix, open for writing.
Result<std::pair<std::string, io::Fd>> unique_temp(const std::string& dir, std::string_view prefix,
                                                   std::string_view suffix) {
  // mkstemps wants the six X's right before the suffix and writes its choice over them, so the
  // string must be a modifiable one of our own.
  std::string name = fmt::format("{}/{}XXXXXX{}", dir, prefix, suffix);
  io::Fd fd(::mkstemps(name.data(), static_cast<int>(suffix.size())));
  if (!fd) return fail(Error::from_errno(errno, "create " + name));
  return std::pair{std::move(name), std::move(fd)};
}

// Accepts what can be a single part of a path in the cache directory. ".." is refused anywhere, so
// "a..b" fails too.
bool text_name_safe(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// One conversion job, shared by everyone who asks for one of its outputs.
struct Subtitles::Job {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;         // guarded by mu
  // Ends the delay of a prepared job early. The flag stays set, so a kick that comes before run()
  // starts waiting is not lost.
  bool kicked = false;       // guarded by mu
  std::optional<Error> err;  // written before done, read after

  void kick() {
    std::lock_guard lock(mu);
    kicked = true;
    cv.notify_all();
  }
  void finish(std::optional<Error> e) {
    std::lock_guard lock(mu);
    err = std::move(e);
    done = true;
    cv.notify_all();
  }
  // False when the context ended first.
  bool wait(const Context& ctx) {
    // The callback takes mu, so that its signal cannot fall between the waiter's test and its
    // sleep. It is registered before this thread locks mu itself.
    auto wake = ctx.on_done([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done || ctx.done(); });
    // A job that finished just as the context ended still counts as finished.
    return done;
  }
  // A job that is over from the start, for answers that need no run; wait() returns at once. No
  // lock is taken because no other thread can hold it yet.
  static std::shared_ptr<Job> finished(std::optional<Error> e) {
    auto j = std::make_shared<Job>();
    j->done = true;
    j->err = std::move(e);
    return j;
  }
};

// Drops NUL bytes and puts U+FFFD in place of each byte that starts no valid sequence, leaving the
// rest as it was. The result can be longer than the input, since one bad byte becomes three.
std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\0') {
      ++i;
      continue;
    }
    const size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

// Picks the embedded text tracks to convert ahead of a request, leaving out images and the track
// burned into the picture.
std::vector<SubtitleTrackJob> prepared_tracks(const Decision& decision) {
  std::vector<SubtitleTrackJob> jobs;
  for (const SubtitleTrack& t : decision.subtitles) {
    if (t.source != "embedded" || t.format == "image") continue;
    if (decision.burn_in && decision.burn_in->id == t.id) continue;
    // The number follows the first character of the id, so "s3" gives 3. An empty id needs the 0,
    // as substr(1) would throw on it; ids without a number are skipped.
    std::optional<int64_t> index = parse_int(std::string_view(t.id).substr(t.id.empty() ? 0 : 1));
    if (!index) continue;
    jobs.push_back({*index, t.format});
    // For a "vod" playlist an ASS track 3 yields both {3, "ass"} and {3, "webvtt"}.
    if (decision.playlist == "vod" && t.format != "webvtt") jobs.push_back({*index, "webvtt"});
  }
  return jobs;
}

// Every format but "ass" maps to "vtt", so different format names can share one cache name.
std::string_view subtitle_extension(std::string_view format) {
  return format == "ass" ? "ass" : "vtt";
}

// The "s" here, the "x" of sidecars and the leading "d" of downloads keep equal numbers apart:
// "7-s2.vtt", "7-x2.vtt" and "d7.vtt".
std::string embedded_cache_name(int64_t file_id, int64_t index, std::string_view format) {
  return fmt::format("{}-s{}.{}", file_id, index, subtitle_extension(format));
}

std::string sidecar_cache_name(int64_t file_id, int64_t n, std::string_view format) {
  return fmt::format("{}-x{}.{}", file_id, n, subtitle_extension(format));
}

std::string downloaded_cache_name(int64_t download_id, std::string_view format) {
  return fmt::format("d{}.{}", download_id, subtitle_extension(format));
}

// An unknown codec gives an empty name; conversion_args() then leaves out -f and FFmpeg detects
// the format itself.
std::string_view subtitle_demuxer(std::string_view codec) {
  if (codec == "subrip" || codec == "srt") return "srt";
  if (codec == "ass" || codec == "ssa") return "ass";
  if (codec == "webvtt") return "webvtt";
  return "";
}

// temps runs parallel to outputs and must be as long. Order matters to FFmpeg: options apply to
// the next file named, so those for the input stand before -i and those for an output before its
// path.
std::vector<std::string> conversion_args(const SubtitleInput& in,
                                         const std::vector<SubtitleOutput>& outputs,
                                         const std::vector<std::string>& temps, bool long_run) {
  std::vector<std::string> a = {"-y"};
  if (!in.encoding.empty()) a.insert(a.end(), {"-sub_charenc", in.encoding});
  if (!in.demuxer.empty()) a.insert(a.end(), {"-f", in.demuxer});
  // Only files: a subtitle file holding a playlist must not open what it lists.
  a.insert(a.end(),
           {"-protocol_whitelist", "file", "-i", in.repaired.empty() ? in.path : in.repaired});
  for (size_t i = 0; i < outputs.size(); ++i)
    a.insert(a.end(), {"-map", outputs[i].mapping, "-f", outputs[i].format, temps[i]});
  // Subtitles can be silent for minutes, so a long run also lists video and audio packets on
  // standard output, as the sign of progress convert() watches. The "?" lets a file without such a
  // stream pass.
  if (long_run)
    a.insert(a.end(), {"-map", "0:V:0?", "-map", "0:a:0?", "-c", "copy", "-f", "framecrc", "-"});
  return ffexec::ffmpeg_args(a);
}

std::vector<std::string> window_args(const std::string& media, int64_t index, int64_t from_us,
                                     int64_t to_us, const std::string& temp) {
  // A window starting at 10 s would be read from -5 s, so the start is held at 0.
  const int64_t s = std::max<int64_t>(from_us - kWindowLeadUs, 0);
  const int64_t e = to_us + kWindowTailUs;
  // -copyts and -start_at_zero keep cue times on the media's timeline after the seek, as cut()
  // compares them with the window. -to bounds only the WebVTT output; the packet listing has no
  // end of its own. -flush_packets gets cues into the file as they are written, because cut() may
  // stop FFmpeg before it ends.
  return ffexec::ffmpeg_args({"-y",
                              "-copyts",
                              "-start_at_zero",
                              "-ss",
                              seconds_text(s),
                              "-protocol_whitelist",
                              "file",
                              "-i",
                              media,
                              "-map",
                              fmt::format("0:{}", index),
                              "-to",
                              seconds_text(e),
                              "-flush_packets",
                              "1",
                              "-f",
                              "webvtt",
                              temp,
                              "-map",
                              "0:V:0?",
                              "-map",
                              "0:a:0?",
                              "-c",
                              "copy",
                              "-f",
                              "framecrc",
                              "-"});
}

Subtitles::Subtitles(SubtitlesOptions options) : opts_(std::move(options)) {}

SubtitleCache& subtitle_cache_off() {
  static SubtitleCacheOff off;
  return off;
}

Subtitles::~Subtitles() {
  close();
}

// Cancelling comes first: it stops running conversions and wakes delayed ones, so that the join
// does not wait out their full time. The runs use this object, so they must end before it goes.
void Subtitles::close() {
  cancel_.cancel(Error(ErrorKind::Unavailable, "subtitle converter closed"));
  runs_.join();
}

// Makes only the last level of the path, open to its owner alone. A directory that exists already
// is success.
Status Subtitles::ensure_dir() const {
  if (::mkdir(opts_.dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(Error::from_errno(errno, "create " + opts_.dir));
  return ok();
}

// True only if the output exists and its stored identity equals the input's present one. A missing
// ".src" file or an input that cannot be examined counts as not fresh.
bool Subtitles::fresh(const std::string& name, const std::string& input) const {
  const std::string path = opts_.dir + "/" + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto want = identity(input);
  if (!want) return false;
  Result<std::string> have = io::read_file(opts_.dir + "/" + src_name(name));
  return have && *have == *want;
}

// The marker holds the identity of the failed input, so a file that has been changed since is
// tried again.
bool Subtitles::failed_before(const std::string& name, const std::string& input) const {
  auto want = identity(input);
  if (!want) return false;
  Result<std::string> have = io::read_file(opts_.dir + "/" + failed_name(name));
  return have && *have == *want;
}

void Subtitles::remember_failure(const std::string& name, const std::string& input,
                                 std::string_view why) {
  opts_.log.warn("subtitle file could not be converted", {{"path", input}, {"err", why}});
  auto want = identity(input);
  // Without an identity or a directory nothing is stored; the price is only that the next request
  // tries the conversion again.
  if (!want || !ensure_dir()) return;
  if (auto st = io::write_file_atomic(opts_.dir + "/" + failed_name(name), *want, 0600); !st)
    opts_.log.warn("could not remember a failed subtitle conversion", {{"err", st.error()}});
}

std::optional<std::string> Subtitles::cached(const std::string& name,
                                             const std::string& input) const {
  if (!fresh(name, input)) return std::nullopt;
  Result<std::string> text = read_subtitle(opts_.dir + "/" + name);
  if (!text) return std::nullopt;  // a fresh file that cannot be read counts as missing
  return std::move(*text);
}

// Returns the job that stands for outputs.front(), so outputs must not be empty. Names already
// running or fresh are dropped, and what is left becomes one job with one FFmpeg run.
Subtitles::JobPtr Subtitles::start(const SubtitleInput& in,
                                   const std::vector<SubtitleOutput>& outputs, Duration delay,
                                   bool long_run) {
  // Held from the lookup to the insert, so that two callers cannot both find a name missing and
  // convert it twice.
  std::lock_guard lock(mu_);
  if (cancel_.context().done())
    return Job::finished(Error(ErrorKind::Unavailable, "subtitle converter closed"));
  std::vector<SubtitleOutput> pending;
  for (const SubtitleOutput& o : outputs)
    if (!jobs_.contains(o.name) && !fresh(o.name, in.path)) pending.push_back(o);
  const std::string& first = outputs.front().name;
  // At most two jobs exist at a time, counting prepared ones still in their delay. A further one
  // is refused, not queued, but a caller whose first output is already under way still joins that
  // job.
  if (!pending.empty() && active_ >= 2) {
    if (auto j = jobs_.find(first); j != jobs_.end()) return j->second;
    return Job::finished(Error(kErrTooManySubtitleConversions));
  }
  if (!pending.empty()) {
    auto job = std::make_shared<Job>();
    ++active_;
    // One job stands under each of its output names, so a request for any of them finds it.
    for (const SubtitleOutput& o : pending) jobs_[o.name] = job;
    // Input and outputs are captured by value because the run outlives the caller's arguments.
    runs_.spawn(
        [this, job, in, pending, delay, long_run] { run(job, in, pending, delay, long_run); });
  }
  if (auto j = jobs_.find(first); j != jobs_.end()) return j->second;
  // No job and nothing refused means the first output was fresh.
  return Job::finished(std::nullopt);
}

void Subtitles::run(JobPtr job, SubtitleInput in, std::vector<SubtitleOutput> outputs,
                    Duration delay, bool long_run) {
  // A prepared job waits here until its delay is over, someone kicks it or the converter closes.
  // After a close, convert() fails at its first check.
  if (delay > Duration::zero()) {
    const Context& ctx = cancel_.context();
    auto wake = ctx.on_done([&job] {
      std::lock_guard lock(job->mu);
      job->cv.notify_all();
    });
    std::unique_lock lock(job->mu);
    job->cv.wait_for(lock, delay, [&] { return job->kicked || ctx.done(); });
  }
  Status st = convert(in, outputs, long_run);
  {
    // The names leave the table before the waiters wake. Someone who retries after a failure thus
    // starts a new run and does not find the ended one, and after success start() sees the files
    // as fresh.
    std::lock_guard lock(mu_);
    --active_;
    for (const SubtitleOutput& o : outputs)
      if (auto j = jobs_.find(o.name); j != jobs_.end() && j->second == job) jobs_.erase(j);
  }
  job->finish(st ? std::nullopt : std::optional<Error>(st.error()));
}

Status Subtitles::convert(const SubtitleInput& in, const std::vector<SubtitleOutput>& outputs,
                          bool long_run) {
  // Derived from cancel_, so close() ends the run, as does the time limit. No caller's context is
  // involved, since several callers may share the result.
  CancelSource run_cancel(cancel_.context(), long_run ? opts_.long_limit : opts_.short_limit);
  const Context& ctx = run_cancel.context();
  TRY(ctx.check());
  TRY(ensure_dir());
  // Taken before FFmpeg reads anything: if the input changes during the run, the stored identity
  // no longer matches it and the output counts as stale.
  auto want = identity(in.path);
  if (!want) return fail(Error::from_errno(ENOENT, "stat " + in.path));

  std::vector<std::string> temps;
  // Holds a reference, so it also covers names added below, and removes whatever is left on every
  // return.
  struct Cleanup {
    std::vector<std::string>& files;
    ~Cleanup() {
      for (const auto& f : files) remove_quietly(f);
    }
  } cleanup{temps};
  const uint64_t now_ns = static_cast<uint64_t>(system_clock().now().unix_nano());
  // The temporary files lie in the cache directory itself, so that the later rename stays within
  // one file system.
  for (const SubtitleOutput& o : outputs)
    temps.push_back(fmt::format("{}/.{}.{}.tmp", opts_.dir, o.name, base36(now_ns)));

  auto cmd = ffexec::command(ctx, opts_.ffmpeg, conversion_args(in, outputs, temps, long_run));
  std::atomic<int64_t> last_seen{0};
  auto steady_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // The listed time itself is ignored; that a packet arrived at all shows FFmpeg is still reading.
  FrameTimes listing([&](int64_t) { last_seen.store(steady_ns()); });
  std::atomic<bool> stalled{false};
  std::optional<std::jthread> watch;
  if (long_run) {
    cmd->low_priority = true;
    cmd->Stdout = &listing;
  }
  // An FFmpeg that cannot be started is no failure of the input.
  if (Status started = cmd->start(); !started) {
    if (!in.repaired.empty()) remove_quietly(in.repaired);
    return fail(started.error().wrap("convert subtitles"));
  }
  if (long_run) {
    // Starts the count at launch; with the initial 0 the first look could already see a stall.
    last_seen.store(steady_ns());
    const Duration stall = opts_.stall;
    // The stall watch: a quarter of the stall time between looks.
    watch.emplace([&, stall] {
      CancelSource watch_ctx(ctx);
      // With a stall time of 60 s it looks every 15 s, so a halt is noticed about 60 to 75 s after
      // the last packet.
      while (!ctx.wait_for(stall / 4)) {
        if (std::chrono::nanoseconds(steady_ns() - last_seen.load()) >= stall) {
          stalled.store(true);
          run_cancel.cancel();
          return;
        }
      }
    });
  }
  Status ran = cmd->wait();
  // FFmpeg has exited, so the cancel reaches only the watch. It is joined here because it uses
  // locals of this function.
  if (watch) {
    run_cancel.cancel();  // ends the watch if it still looks
    watch->join();
  }
  if (!in.repaired.empty()) remove_quietly(in.repaired);
  if (!ran) {
    // Closing the converter is not the input's failure.
    if (cancel_.context().done()) return fail(ran.error().wrap("convert subtitles"));
    std::string why = stalled.load() ? fmt::format("convert subtitles: read nothing for {}",
                                                   format_duration(opts_.stall))
                                     : "convert subtitles";
    // file() takes this error as the input's own failure and remembers it. Stalls and runs over
    // the time limit end here as well.
    return fail(Error(kErrSubtitleConversionFailed)
                    .with_message(fmt::format("{}: {}", why, ran.error().message())));
  }
  // Outputs are put in place one by one, so those done before a later failure stay valid. The size
  // is checked before the rename, so an oversized result never gets a cache name.
  for (size_t i = 0; i < outputs.size(); ++i) {
    struct stat st {};
    if (::stat(temps[i].c_str(), &st) != 0)
      return fail(Error::from_errno(errno, "stat " + temps[i]));
    if (st.st_size > kMaxSubtitleBytes) return fail(kSubtitleTooLarge);
    const std::string target = opts_.dir + "/" + outputs[i].name;
    const std::string src = opts_.dir + "/" + src_name(outputs[i].name);
    // The old identity goes first: until the new one is in place the name
    // counts as missing, never as made from this input.
    remove_quietly(src);
    if (::rename(temps[i].c_str(), target.c_str()) != 0)
      return fail(Error::from_errno(errno, "rename " + target));
    TRY(io::write_file_atomic(src, *want, 0600));
  }
  return ok();
}

Result<std::string> Subtitles::get(const Context& ctx, const SubtitleInput& in,
                                   const SubtitleOutput& out, bool long_run) {
  if (auto text = cached(out.name, in.path)) return std::move(*text);
  JobPtr job = start(in, {out}, Duration::zero(), long_run);
  // The job may be a prepared one still in its delay; now that someone waits, it starts at once.
  job->kick();
  // A caller that gives up ends only its own wait; the job goes on and fills the cache.
  if (!job->wait(ctx))
    return fail(ctx.err().value_or(Error(ErrorKind::Canceled, "context canceled")));
  // Readable without the lock: wait() saw done under it, and err was set before.
  if (job->err) return fail(*job->err);
  return read_subtitle(opts_.dir + "/" + out.name);
}

Result<std::string> Subtitles::embedded(const Context& ctx, int64_t file_id,
                                        const std::string& path, int64_t index,
                                        std::string_view format) {
  // "0:index" counts all streams of the media, not only subtitles. The run is a long one, with low
  // priority and a stall watch, since the whole media file is read.
  return get(ctx, {.path = path},
             {.name = embedded_cache_name(file_id, index, format),
              .mapping = fmt::format("0:{}", index),
              .format = std::string(format)},
             true);
}

// The flag in the result tells whether the text is the whole track or just the cues around the
// window. A cached track is returned whole, whatever the window.
Result<Subtitles::Window> Subtitles::embedded_window(const Context& ctx, int64_t file_id,
                                                     const std::string& path, int64_t index,
                                                     int64_t from_us, int64_t to_us) {
  const std::string name = embedded_cache_name(file_id, index, "webvtt");
  if (auto text = cached(name, path)) return Window{std::move(*text), true};
  // The whole track converts behind the cut; a busy converter just cuts.
  start({.path = path}, {{name, fmt::format("0:{}", index), "webvtt"}}, Duration::zero(), true)
      ->kick();
  std::string vtt = TRY(cut(ctx, path, index, from_us, to_us));
  return Window{std::move(vtt), false};
}

void Subtitles::prepare(int64_t file_id, const std::string& path,
                        const std::vector<SubtitleTrackJob>& tracks) {
  std::vector<SubtitleOutput> outputs;
  for (const SubtitleTrackJob& t : tracks) {
    if (outputs.size() >= kMaxPrepared) break;
    const std::string name = embedded_cache_name(file_id, t.index, t.format);
    bool taken = false;
    // Compares names rather than formats, as two formats can lead to the same file and FFmpeg must
    // not write it twice.
    for (const auto& o : outputs) taken = taken || o.name == name;
    if (taken || fresh(name, path)) continue;
    outputs.push_back({name, fmt::format("0:{}", t.index), t.format});
  }
  if (outputs.empty()) return;
  // Busy: nothing is prepared, the players' requests convert later.
  (void)start({.path = path}, outputs, opts_.prepare_delay, true);
}

// Tests run from cheap to costly: a remembered failure, the size, then line length and content,
// and FFmpeg only last. Failures that lie in the file are remembered; errors in opening or reading
// it are returned as they are.
Result<std::string> Subtitles::file(const Context& ctx, const std::string& path,
                                    std::string_view codec, const std::string& name,
                                    std::string_view format) {
  if (failed_before(name, path)) return fail(kSubtitleUnconvertible);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kMaxSidecarBytes) {
    remember_failure(name, path,
                     fmt::format("{} bytes, over the {} a subtitle file may hold",
                                 static_cast<int64_t>(st.st_size), kMaxSidecarBytes));
    return fail(kSubtitleUnconvertible);
  }
  const std::string bytes = TRY(read_subtitle(path));
  if (const size_t longest = longest_line(bytes); longest > kMaxSubtitleLineBytes) {
    remember_failure(name, path, fmt::format("a line of {} bytes", longest));
    return fail(kSubtitleUnconvertible);
  }
  if (!has_text(bytes)) {
    remember_failure(name, path, "the file holds no text");
    return fail(kSubtitleUnconvertible);
  }
  // UTF-16 text is full of NUL bytes, which classify() would call damage, so its byte-order mark
  // is looked for first. It then goes on with neither an encoding name nor a repair.
  const bool utf16 = bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
  const TextBytes kind = utf16 ? TextBytes::Utf8 : classify(bytes);
  // Readable text already in the wanted format is returned unchanged, with no FFmpeg run and no
  // cache file.
  if (kind == TextBytes::Utf8 &&
      ((format == "webvtt" && codec == "webvtt") || (format == "ass" && codec == "ass")))
    return bytes;
  // path stays the original even when a repaired copy is converted, because the cache identity is
  // taken from it.
  SubtitleInput in{.path = path,
                   .encoding = kind == TextBytes::Cp1252 ? "CP1252" : "",
                   .demuxer = std::string(subtitle_demuxer(codec))};
  const SubtitleOutput out{.name = name, .mapping = "0:s:0", .format = std::string(format)};
  if (kind == TextBytes::Damaged) {
    // Looks in the cache before writing the repaired copy, which only a conversion needs and
    // convert() removes after its run.
    if (auto text = cached(name, path)) return std::move(*text);
    TRY(ensure_dir());
    in.repaired = opts_.dir + "/" + repaired_name(name);
    TRY(io::write_file_atomic(in.repaired, repair_utf8(bytes), 0600));
  }
  Result<std::string> text = get(ctx, in, out, false);
  if (!text) {
    // Only FFmpeg's own failure is the file's: a busy or closing converter
    // and a caller that stopped waiting try again later.
    if (text.error().is(kErrSubtitleConversionFailed)) {
      remember_failure(name, path, text.error().message());
      return fail(kSubtitleUnconvertible);
    }
    return text;
  }
  // FFmpeg can succeed on a file and still write no cue. The failure marker then answers later
  // requests, though a converted file lies in the cache.
  if (!has_cues(*text, format)) {
    remember_failure(name, path, "no cue could be read");
    return fail(kSubtitleUnconvertible);
  }
  return text;
}

Result<std::string> Subtitles::sidecar(const Context& ctx, int64_t file_id, int64_t n,
                                       std::string_view format, const Sidecar& f) {
  return file(ctx, f.path, f.codec, sidecar_cache_name(file_id, n, format), format);
}

// Each format keeps a marker of its own; one that fits the present file is enough.
bool Subtitles::known_unconvertible(int64_t file_id, int64_t n, const Sidecar& f) const {
  return failed_before(sidecar_cache_name(file_id, n, "webvtt"), f.path) ||
         failed_before(sidecar_cache_name(file_id, n, "ass"), f.path);
}

Result<std::string> Subtitles::downloaded(const Context& ctx, int64_t download_id,
                                          const std::string& path, std::string_view format) {
  // Downloads are always read as SubRip, whatever format is asked for.
  return file(ctx, path, "subrip", downloaded_cache_name(download_id, format), format);
}

Result<std::string> Subtitles::cut(const Context& caller, const std::string& media, int64_t index,
                                   int64_t from_us, int64_t to_us) {
  // Unlike a conversion, a cut belongs to one caller, so it ends with that caller's context or at
  // the cut limit.
  CancelSource cut_cancel(caller, opts_.cut_limit);
  const Context& ctx = cut_cancel.context();
  TRY(ensure_dir());
  // Only the name is kept; FFmpeg opens the file itself and overwrites it.
  const std::string temp = TRY(unique_temp(opts_.dir, ".window-", ".vtt")).first;
  struct Remove {
    const std::string& path;
    ~Remove() { remove_quietly(path); }
  } remove{temp};

  const int64_t far_us = to_us + kWindowTailUs;
  std::mutex mu;
  std::condition_variable cv;
  bool far = false;      // guarded by mu
  bool exited = false;   // guarded by mu
  Status result = ok();  // guarded by mu; the run's outcome once exited
  FrameTimes listing([&](int64_t t) {
    // For a window ending at 90 s, a packet at 95 s or later shows that the whole window has been
    // read.
    if (t < far_us) return;
    std::lock_guard lock(mu);
    if (!far) {
      far = true;
      cv.notify_all();
    }
  });
  auto cmd = ffexec::command(ctx, opts_.ffmpeg, window_args(media, index, from_us, to_us, temp));
  cmd->Stdout = &listing;
  TRY(cmd->start());
  // Waiting for FFmpeg in a thread of its own lets this function wait for three things at once:
  // far enough, exited or cancelled.
  std::jthread waiter([&] {
    Status st = cmd->wait();
    std::lock_guard lock(mu);
    result = std::move(st);
    exited = true;
    cv.notify_all();
  });
  auto wake = ctx.on_done([&] {
    std::lock_guard lock(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return far || exited || ctx.done(); });
  bool judge = exited;
  if (!exited && far && !ctx.done()) {
    // Once far enough, FFmpeg gets a short grace to end by itself. If it does, its outcome is
    // judged; if not, it is stopped and what it wrote is used.
    judge = cv.wait_for(lock, opts_.cut_grace, [&] { return exited; });
  }
  if (!judge) {
    // Read far enough (or given up on): FFmpeg is stopped, its error moot.
    const bool gave_up = ctx.done() && !far;
    // The waiter needs mu to store the outcome, so joining it with the lock held would never end.
    lock.unlock();
    cut_cancel.cancel();
    waiter.join();
    if (gave_up)
      return fail(caller.err()
                      .value_or(ctx.err().value_or(
                          Error(ErrorKind::DeadlineExceeded, "context deadline exceeded")))
                      .wrap("cut subtitles"));
  } else {
    lock.unlock();
    waiter.join();
    if (ctx.done())
      return fail(ctx.err()
                      .value_or(Error(ErrorKind::DeadlineExceeded, "context deadline exceeded"))
                      .wrap("cut subtitles"));
    if (!result) return fail(result.error().wrap("cut subtitles"));
  }
  const std::string text = TRY(read_subtitle(temp));
  std::string out = "WEBVTT\n\n";
  for (const VttCue& c : parse_vtt(text))
    if (from_us < c.end && c.start < to_us) append_vtt_cue(out, c, c.start, c.end);
  return out;
}

// Writes the text with its times moved by -offset_ms into the cache directory and returns the
// path, such as "d7.t1500.vtt" for name "d7" and offset 1500.
Result<std::string> Subtitles::shifted(std::string_view name, std::string_view text,
                                       std::string_view format, int64_t offset_ms) {
  if (!text_name_safe(name))
    return fail(ErrorKind::Invalid,
                fmt::format("shifted subtitle name {} is not a plain name", vc::quote(name)));
  TRY(ensure_dir());
  const std::string path =
      fmt::format("{}/{}.t{}.{}", opts_.dir, name, offset_ms, subtitle_extension(format));
  const std::string content = shift_subtitle(text, format, -offset_ms);
  // The path holds name and offset but nothing of the text, so an existing file is reused only if
  // its content is the same.
  if (Result<std::string> have = read_subtitle(path); have && *have == content) return path;
  // A random name keeps concurrent callers from writing into one file, and the rename at the end
  // shows readers either the old content or the whole new one.
  auto [temp, fd] = TRY(unique_temp(
      opts_.dir, fmt::format("{}.t{}.{}.", name, offset_ms, subtitle_extension(format)), ".tmp"));
  {
    io::FdWriter out(std::move(fd));
    Status wrote = out.write(content);
    // A write error may show only at close, so the result is checked. release() gives up the
    // descriptor, which would otherwise be closed a second time.
    const bool closed = ::close(out.fd().release()) == 0;
    if (!wrote || !closed) {
      // Kept now because removing the file may overwrite errno.
      const int e = errno;
      remove_quietly(temp);
      std::string why;
      if (!wrote) why = wrote.error().message();
      if (!closed)
        why += (why.empty() ? "" : "\n") + Error::from_errno(e, "close " + temp).message();
      return fail(ErrorKind::Internal, why);
    }
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    remove_quietly(temp);
    return fail(Error::from_errno(e, "rename " + path));
  }
  return path;
}

}  // namespace vc::playback
