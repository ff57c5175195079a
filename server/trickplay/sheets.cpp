/*
 * Makes seek-thumbnail sheets by running FFmpeg, with the arithmetic and naming that go around
 * them. A layout and a job become a command line in sheet_args, and ffmpeg_sheet then takes one of
 * two paths. A lone sheet goes to a ".part" file that is renamed here, while a run of several is
 * written by FFmpeg itself and watched through its progress output. Both want a clean exit and
 * then a non-empty file for each sheet. Failed runs go through run_error, so a caller can tell a
 * bad media file from an FFmpeg that does not work.
 */
#include "trickplay/sheets.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/path.h"
#include "base/text.h"
#include "base/time.h"
#include "crypto/crypto.h"
#include "ffexec/ffexec.h"

namespace vc::trickplay {
namespace {

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The filters of one sheet, in order.
std::string sheet_filters(const Layout& l, const SheetJob& job) {
  // The fps filter comes first, so the later ones only work on the one frame kept per interval:
  // 10000 ms gives a rate of 1000/10000, a frame every ten seconds. Its start_time=0 makes the
  // output begin at zero even when the first picture comes later.
  std::vector<std::string> f;
  f.push_back(fmt::format("fps=fps=1000/{}:start_time=0:round=up", l.interval_ms));
  // An empty tone and "plain" match none of the tone branches, so those pictures are scaled
  // without any colour conversion.
  if (job.tone == "tonemapx")
    f.emplace_back(
        "tonemapx=tonemap=bt2390:desat=0:peak=100:t=bt709:m=bt709:p=bt709:format=yuv420p");
  // The height follows from the display shape and is cut to an even number, which yuv420p needs:
  // at 2.39:1 a width of 320 gives 133.9, so 132. As that already accounts for non-square pixels,
  // setsar then marks the result as square.
  f.push_back(fmt::format("scale={}:trunc(ow/dar/2)*2", l.width));
  f.emplace_back("setsar=1");
  // setparams only relabels the frames and leaves the pixels alone; it tells the zscale steps
  // below which colours to convert from.
  if (job.tone == "dvbase")
    f.emplace_back("setparams=color_primaries=bt2020:color_trc=smpte2084:colorspace=bt2020nc");
  if (job.tone == "dvbase" || job.tone == "zscale")
    for (const char* s :
         {"zscale=t=linear:npl=100", "format=gbrpf32le", "zscale=p=bt709",
          "tonemap=tonemap=hable:desat=0", "zscale=t=bt709:m=bt709:r=tv", "format=yuv420p"})
      f.emplace_back(s);
  // The last frame repeats up to the tile count (a stream may end early),
  // exactly that many frames are kept, and black fills the grid.
  f.push_back(fmt::format("tpad=stop={}:stop_mode=clone", job.tiles));
  f.push_back(fmt::format("trim=end_frame={}", job.tiles));
  // A whole grid of black is added however much is missing. With 250 tiles on three sheets of 100
  // that makes 350 frames; "-frames:v 3" takes the first 300 and the rest are dropped.
  f.push_back(fmt::format("tpad=stop={}:stop_mode=add:color=black", l.per_sheet()));
  f.push_back(fmt::format("tile={}x{}", l.columns, l.rows));
  return vc::join(f, ",");
}

}  // namespace

Layout Layout::or_default() const {
  return *this == Layout{} ? kDefaultLayout : *this;
}

// With 570 tiles at 100 a sheet, sheet 5 has 70 left, and sheet 6 would have -30, which becomes 0.
int64_t Layout::tiles_in(int64_t tiles, int64_t sheet) const {
  const int64_t left = tiles - sheet * per_sheet();
  if (left < 0) return 0;
  return std::min(per_sheet(), left);
}

// Adding interval_ms - 1 rounds the division up: 1,000,001 ms at 10,000 gives 1,010,000 / 10,000 =
// 101. interval_ms must be above 0 here; or_default sees to that for an all-zero layout.
int64_t Layout::tiles(std::optional<int64_t> duration_ms) const {
  if (!duration_ms || *duration_ms <= 0) return 0;
  return (*duration_ms + interval_ms - 1) / interval_ms;
}

int64_t Layout::sheets(int64_t tiles) const {
  return (tiles + per_sheet() - 1) / per_sheet();
}

// The order is the preference: tonemapx wins for Dolby Vision even when zscale is there too, and
// does nothing for other HDR. With zscale alone, profile 5 or an unrecorded profile gets "dvbase",
// and the other profiles are treated like ordinary HDR.
std::string choose_tone(std::string_view hdr, std::optional<int64_t> dv_profile, ToneMapping can) {
  if (hdr.empty()) return "";
  const bool dolby = hdr == "dolbyvision";
  if (dolby && can.dovi) return "tonemapx";
  if (can.cpu) return dolby && (!dv_profile || *dv_profile == 5) ? "dvbase" : "zscale";
  return "plain";
}

std::string version(int64_t size, std::string_view mtime, std::string_view tone) {
  std::string text = std::to_string(size);
  text.push_back('\0');
  text.append(mtime);
  text.push_back('\0');
  text.append(std::to_string(kAlgoVersion));
  text.push_back('\0');
  text.append(tone);
  // Four bytes make the eight hex digits that is_version asks for, so a name built here can be
  // read back by parse_folder.
  return crypto::hex_encode(crypto::sha256(text).substr(0, 4));
}

std::string file_dir(std::string_view folder, int64_t id, std::string_view version) {
  // The remainder keeps the sign of id in C++, hence the added 256: -1 gives 255 and the folder
  // "ff" instead of a negative number.
  const auto bucket = static_cast<unsigned>(((id % 256) + 256) % 256);
  return path::join(path::join(folder, fmt::format("{:02x}", bucket)),
                    fmt::format("{}-{}", id, version));
}

std::string tmp_dir(std::string_view folder, int64_t id, std::string_view version) {
  return path::join(path::join(folder, "tmp"), fmt::format("{}-{}", id, version));
}

// Three digits are a minimum, not a limit. The names must match the "%03d.jpg" that sheet_args
// hands to FFmpeg, because sheet_run looks for the finished sheets under them.
std::string sheet_name(int64_t sheet) {
  return fmt::format("{:03d}.jpg", sheet);
}

bool is_version(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text)
    if (!hex_digit(c)) return false;
  return true;
}

std::optional<FolderName> parse_folder(std::string_view name) {
  // The first dash splits the name, so a second one lands in the version and fails the hex check
  // there.
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view id_text = name.substr(0, dash);
  const std::string_view ver = name.substr(dash + 1);
  if (!is_version(ver)) return std::nullopt;
  // parse_int takes a leading "+" and zeros; a "-" cannot be left here.
  const std::optional<int64_t> id = parse_int(id_text);
  if (!id || *id <= 0) return std::nullopt;
  return FolderName{.id = *id, .version = std::string(ver)};
}

std::string manifest_json(const Manifest& m) {
  // Doubled braces are fmt's escape for a literal one. All values are integers, so nothing needs
  // JSON quoting.
  return fmt::format(
      R"({{"intervalMs":{},"width":{},"height":{},"columns":{},"rows":{},"count":{},"sheets":{}}})",
      m.interval_ms, m.width, m.height, m.columns, m.rows, m.count, m.sheets);
}

std::vector<std::string> sheet_args(const Layout& l, const SheetJob& job) {
  std::vector<std::string> a = {"-threads", "2", "-skip_frame", "nokey"};
  const int64_t start = l.sheet_start_ms(job.sheet);
  // Placed before "-i", the seek applies to the input and jumps instead of decoding up to the
  // start. With "-noaccurate_seek" the key frame before the start is kept, so the first tile need
  // not wait for the next one.
  if (start > 0) a.insert(a.end(), {"-noaccurate_seek", "-ss", ffexec::seconds(start)});
  // Only plain files are read: a file that is a playlist cannot lead
  // FFmpeg to others.
  a.insert(a.end(), {"-protocol_whitelist", "file", "-i", job.path, "-map", "0:v:0", "-an", "-sn",
                     "-dn", "-vf", sheet_filters(l, job), "-frames:v",
                     std::to_string(std::max<int64_t>(job.sheets, 1)), "-q:v",
                     std::to_string(l.quality), "-f", "image2"});
  // "-update 1" makes FFmpeg take the output name literally instead of as a number pattern, so a
  // "%" in it needs no doubling here. "-f image2" above is needed because ".part" does not tell
  // the format.
  if (job.sheets <= 1) {
    a.insert(a.end(), {"-update", "1", "-y", job.out + ".part"});
    return ffexec::ffmpeg_args(a);
  }
  // The folder is written literally into FFmpeg's name pattern, so its own
  // "%" signs are doubled.
  std::string pattern;
  for (char c : path::dir(job.out)) {
    pattern.push_back(c);
    if (c == '%') pattern.push_back('%');
  }
  pattern = path::join(pattern, "%03d.jpg");
  a.insert(a.end(), {"-atomic_writing", "1", "-start_number", std::to_string(job.sheet),
                     "-progress", "pipe:1", "-stats_period", "1", "-y", pattern});
  return ffexec::ffmpeg_args(a);
}

namespace {

// The error of a run that did not succeed, told apart as ffmpeg_sheet
// promises.
Error run_error(const Context& ctx, const CancelSource& run, const ffexec::Cmd& cmd, Error err,
                const SheetJob& job, Duration limit) {
  // The run's context ends both when the caller cancels and when the limit passes, so ctx is asked
  // first to tell them apart. This goes before any look at err, since a killed process fails as
  // well and would be blamed on FFmpeg or the file.
  if (run.context().done()) {
    if (ctx.done()) return ctx.err().value_or(Error(kCanceled));
    const std::string what =
        job.sheets <= 1 ? fmt::format("sheet {}", job.sheet)
                        : fmt::format("sheets {}-{}", job.sheet, job.sheet + job.sheets - 1);
    return Error(ErrorKind::DeadlineExceeded,
                 fmt::format("{} took over {}", what, format_duration(limit)));
  }
  const std::string tail = cmd.tail().last(ffexec::Tail::kSize);
  const std::string line = ffexec::first_line(tail);
  if (ffexec::ran_on_file(err, tail)) {
    if (!line.empty()) return std::move(err).with_message("ffmpeg: " + line);
    const auto* exit = err.as<ffexec::ExitError>();
    const std::string cause = exit ? exit->err.text() : err.message();
    return std::move(err).with_message("ffmpeg: " + cause);
  }
  return Error(kErrCouldNotRun)
      .with_message(fmt::format("{}: {}: {}", kErrCouldNotRun.message, err.message(), line));
}

bool has_picture(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

Status one_sheet(const Context& ctx, const std::string& ffmpeg, const Layout& layout,
                 const SheetJob& job, Duration limit) {
  const std::string part = job.out + ".part";
  // Covers every way out, including a failed rename. After a successful rename the name is gone
  // and the removal does nothing; its error is ignored.
  struct RemovePart {
    const std::string& path;
    ~RemovePart() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  } remove_part{part};

  CancelSource run(ctx, limit);
  auto cmd = ffexec::command(run.context(), ffmpeg, sheet_args(layout, job));
  cmd->low_priority = true;
  if (Status st = cmd->run(); !st)
    return fail(run_error(ctx, run, *cmd, std::move(st).error(), job, limit));
  if (!has_picture(part))
    return fail(ErrorKind::Invalid, fmt::format("ffmpeg made no picture for sheet {}", job.sheet));
  std::error_code ec;
  // Both names are in one folder, so the rename swaps the finished picture in as a single step and
  // readers do not meet half a sheet.
  std::filesystem::rename(part, job.out, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "rename " + job.out));
  return ok();
}

// Reads FFmpeg's progress blocks ("key=value" lines, each block ending with
// "progress=continue" or "progress=end") and asks go_on at each block's
// end; stops the run when it says no.
struct ProgressReader {
  const SheetJob& job;
  const CancelSource& run;
  int64_t finished = 0;
  bool stopped = false;
  std::string line;

  void take(std::string_view data) {
    // A read may end in the middle of a line, so the unfinished part stays in line until the next
    // call. Characters past 256 are dropped, which bounds the memory without losing the short keys
    // looked for here.
    for (char c : data) {
      if (c != '\n') {
        if (line.size() < 256) line.push_back(c);
        continue;
      }
      if (line.starts_with("frame="))
        finished = parse_int(std::string_view(line).substr(6)).value_or(finished);
      else if (line.starts_with("progress=") && !stopped && job.go_on && !job.go_on(finished)) {
        // Set before the cancel so that blocks still in the pipe do not ask go_on again, and so
        // that sheet_run knows why the run died.
        stopped = true;
        run.cancel(Error(kErrSheetsStopped));
      }
      line.clear();
    }
  }
};

Status sheet_run(const Context& ctx, const std::string& ffmpeg, const Layout& layout,
                 const SheetJob& job, Duration limit) {
  const std::string folder(path::dir(job.out));
  auto sheet_path = [&](int64_t i) { return path::join(folder, sheet_name(job.sheet + i)); };
  // FFmpeg writes each sheet under a temporary name first; a run that is
  // killed leaves the one it was writing.
  struct RemoveTemporary {
    std::function<std::string(int64_t)> at;
    int64_t n;
    ~RemoveTemporary() {
      std::error_code ec;
      for (int64_t i = 0; i < n; ++i) std::filesystem::remove(at(i) + ".tmp", ec);
    }
  } remove_temporary{sheet_path, job.sheets};

  const Duration all = limit * job.sheets;
  CancelSource run(ctx, all);
  auto cmd = ffexec::command(run.context(), ffmpeg, sheet_args(layout, job));
  cmd->low_priority = true;
  ProgressReader progress{.job = job, .run = run};
  Status st = [&]() -> Status {
    auto out = TRY(cmd->stdout_pipe());
    TRY(cmd->start());
    std::array<char, 4096> buf;
    // The pipe is read to its end before the wait; if nobody emptied it, FFmpeg could block on a
    // full pipe and never exit.
    for (;;) {
      Result<size_t> n = out->read(buf);
      if (!n || *n == 0) break;  // the end, or the run was killed
      progress.take(std::string_view(buf.data(), *n));
    }
    out.reset();
    return cmd->wait();
  }();
  // Comes before the check of st, because a stopped run also reports a failure. When the caller
  // has cancelled too, that reason wins through run_error.
  if (progress.stopped && !ctx.done()) return fail(kErrSheetsStopped);
  if (!st) return fail(run_error(ctx, run, *cmd, std::move(st).error(), job, all));
  for (int64_t i = 0; i < job.sheets; ++i)
    if (!has_picture(sheet_path(i)))
      return fail(ErrorKind::Invalid,
                  fmt::format("ffmpeg made no picture for sheet {}", job.sheet + i));
  return ok();
}

}  // namespace

Status ffmpeg_sheet(const Context& ctx, const std::string& ffmpeg, const Layout& layout,
                    const SheetJob& job, Duration limit) {
  // Both choices yield a temporary string, which the const reference keeps alive until the
  // function returns.
  const std::string& bin = ffmpeg.empty() ? std::string("ffmpeg") : ffmpeg;
  return job.sheets <= 1 ? one_sheet(ctx, bin, layout, job, limit)
                         : sheet_run(ctx, bin, layout, job, limit);
}

Result<PictureSize> jpeg_size(std::string_view head) {
  // char may be signed, and then the byte FF would read as -1 and never equal 0xFF.
  auto u8 = [&](size_t i) { return static_cast<uint8_t>(head[i]); };
  if (head.size() < 2 || u8(0) != 0xFF || u8(1) != 0xD8)
    return fail(ErrorKind::Invalid, "not a JPEG picture");
  size_t i = 2;
  while (i + 4 <= head.size()) {
    if (u8(i) != 0xFF) return fail(ErrorKind::Invalid, "damaged JPEG marker");
    const uint8_t marker = u8(i + 1);
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    // Markers without a length: the standalone ones.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA)
      return fail(ErrorKind::Invalid, "no frame header before the picture data");
    // The length is big-endian and counts its own two bytes but not the marker's, hence the
    // minimum of 2 here and the step of 2 + len below. A step past the end of head just ends the
    // loop.
    const size_t len = (size_t{u8(i + 2)} << 8) | u8(i + 3);
    if (len < 2) return fail(ErrorKind::Invalid, "damaged JPEG segment");
    // Start-of-frame markers: C0–CF, except DHT (C4), JPG (C8) and DAC (CC).
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // After the length come one byte of sample precision, then height, then width, two bytes
      // each. A width of 3200 is stored as 0C 80. A header that is cut off leaves the loop and
      // gets the final error.
      if (len < 7 || i + 9 > head.size()) break;
      const int h = (u8(i + 5) << 8) | u8(i + 6);
      const int w = (u8(i + 7) << 8) | u8(i + 8);
      return PictureSize{.width = w, .height = h};
    }
    i += 2 + len;
  }
  return fail(ErrorKind::Invalid, "no frame header in the first bytes");
}

}  // namespace vc::trickplay
