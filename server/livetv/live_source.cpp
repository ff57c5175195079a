#include "livetv/live_source.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "ffexec/ffexec.h"

namespace vc::livetv {
namespace {

Error unknown() {
  return Error(kErrSourceUnknown);
}

// HEVC carries its scan in each picture (field pictures are marked in
// their timing messages), not in a header ffprobe reads for the stream:
// it reports "unknown", or "progressive" for field pictures. Only a
// decoded picture tells.
bool scan_in_pictures(std::string_view video_codec) {
  return video_codec == "hevc";
}

// Collects ffprobe's output and refuses to hold more than the limit, so a
// hostile stream cannot make the server keep an unbounded answer.
class LimitedWriter final : public io::Writer {
 public:
  Status write(std::string_view data) override {
    if (data.size() > kMaxProbeOutput - buf_.size()) return fail(unknown());
    buf_.append(data);
    return ok();
  }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

class ViewReader final : public io::Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// The ffprobe programs known to refuse "-analyze_frames" (FFmpeg before
// 7.1): a fact of the program file, so it is kept for the process.
struct NoFrameAnalysis {
  std::mutex mu;
  std::set<std::string> paths;  // guarded by mu
};
NoFrameAnalysis& no_frame_analysis() {
  static NoFrameAnalysis known;
  return known;
}

bool lacks_frame_analysis(const std::string& ffprobe) {
  auto& k = no_frame_analysis();
  std::lock_guard lock(k.mu);
  return k.paths.contains(ffprobe);
}

// Only the refusal of the option itself, never another failure, marks the
// program: a damaged sample must not cost later inspections their captions.
bool refused_frame_analysis(const Error& err) {
  const std::string& m = err.message();
  return m.find("Option not found") != std::string::npos &&
         m.find("analyze_frames") != std::string::npos;
}

std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->as_string());
}

int64_t int_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return v->as_uint64() > INT64_MAX ? 0 : static_cast<int64_t>(v->as_uint64());
  return 0;
}

// ffprobe writes bit rates as text; a number is read the same way.
int64_t rate_of(const json::object& o) {
  const json::value* v = o.if_contains("bit_rate");
  if (!v) return 0;
  if (v->is_string()) return bitrate(v->as_string());
  if (v->is_int64()) return bitrate(std::to_string(v->as_int64()));
  return 0;
}

Result<SourceInfo> read_probe(std::string_view text, bool captions_flag, int64_t measured_bps,
                              std::string_view sample) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return fail(unknown());
  const json::object& root = parsed->as_object();
  SourceInfo info;
  int64_t sum = 0;
  bool video_rate = false;
  if (const json::value* streams = root.if_contains("streams")) {
    if (!streams->is_array()) return fail(unknown());
    for (const json::value& sv : streams->as_array()) {
      if (!sv.is_object()) return fail(unknown());
      const json::object& s = sv.as_object();
      int64_t rate = rate_of(s);
      sum += rate;
      std::string type = text_of(s, "codec_type");
      if (type == "audio" && !info.audio_present) {
        info.audio_present = true;
        info.audio_codec = text_of(s, "codec_name");
        info.audio_channels = int_of(s, "channels");
        info.audio_layout = text_of(s, "channel_layout");
        if (const json::value* tags = s.if_contains("tags"); tags && tags->is_object())
          info.audio_language = to_lower_ascii(trim(text_of(tags->as_object(), "language")));
      } else if (type == "video" && info.video_codec.empty()) {
        info.video_codec = text_of(s, "codec_name");
        info.width = int_of(s, "width");
        info.height = int_of(s, "height");
        video_rate = rate > 0;
        if (captions_flag && s.contains("closed_captions")) {
          info.captions = int_of(s, "closed_captions") != 0;
          info.captions_known = true;
        }
        info.square_pixels = text_of(s, "sample_aspect_ratio") == "1:1";
        std::string order = text_of(s, "field_order");
        if (scan_in_pictures(info.video_codec)) {
          // Left to the pictures (inspect_sample decodes one).
        } else if (order == "tt" || order == "tb" || order == "bt" || order == "bb") {
          info.interlaced = true;
          info.scan_known = true;
        } else if (order == "progressive") {
          info.scan_known = true;
        }
        std::string transfer = text_of(s, "color_transfer");
        info.bit_depth = pixel_depth(text_of(s, "pix_fmt"));
        // A deep picture that names an SDR transfer is SDR (HEVC Main 10 in
        // BT.709 is how HEVC is broadcast); only one that names none, or one
        // we do not know, may be HDR of a kind we cannot tell.
        if (transfer == "smpte2084")
          info.hdr_type = "hdr10";
        else if (transfer == "arib-std-b67")
          info.hdr_type = "hlg";
        else if (info.bit_depth > 8 && !sdr_transfer(transfer))
          info.hdr_type = "unknown";
      }
    }
  }
  int64_t format_rate = 0;
  if (const json::value* f = root.if_contains("format"); f && f->is_object())
    format_rate = rate_of(f->as_object());
  info.bitrate = std::max({format_rate, sum, measured_bps});
  // A pipe sample often gives ffprobe no video rate at all, leaving only the
  // sound's; the sample's own pace then keeps a heavy channel from passing
  // for a light one. It can only raise the figure.
  if (!video_rate && measured_bps == 0) info.bitrate = std::max(info.bitrate, pcr_bitrate(sample));
  if (info.video_codec.empty() || info.width <= 0 || info.height <= 0 || info.bitrate <= 0)
    return fail(unknown());
  return info;
}

// The scan of the first key picture ffprobe decodes from the sample:
// interlaced when that picture is a frame of two fields or a field of its
// own. Nothing decoded (no key picture in the sample) leaves it unknown.
Status read_picture_scan(std::string_view text, SourceInfo& info) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return fail(unknown());
  const json::value* frames = parsed->as_object().if_contains("frames");
  if (!frames || !frames->is_array()) return ok();
  for (const json::value& f : frames->as_array()) {
    if (!f.is_object() || !f.as_object().contains("interlaced_frame")) continue;
    info.interlaced = int_of(f.as_object(), "interlaced_frame") != 0;
    info.scan_known = true;
    break;
  }
  return ok();
}

// One ffprobe run that decodes the sample's key pictures of its first
// video stream and prints whether each is interlaced.
Result<std::string> picture_scan(const Context& ctx, const std::string& ffprobe,
                                 std::string_view sample) {
  auto cmd = ffexec::command(
      ctx, ffprobe,
      {"-v", "error", "-print_format", "json", "-probesize", "2097152", "-analyzeduration",
       "2000000", "-f", "mpegts", "-select_streams", "v:0", "-skip_frame", "nokey", "-show_entries",
       "frame=interlaced_frame", "-i", "pipe:0"});
  ViewReader in(sample);
  LimitedWriter out;
  cmd->Stdin = &in;
  cmd->Stdout = &out;
  TRY(cmd->run());
  return out.take();
}

}  // namespace

int64_t pixel_depth(std::string_view pix_fmt) {
  if (pix_fmt.empty()) return 0;
  if (pix_fmt.find("12") != std::string_view::npos) return 12;
  if (pix_fmt.find("10") != std::string_view::npos) return 10;
  return 8;
}

bool sdr_transfer(std::string_view transfer) {
  // ffprobe's names of the SDR curves: BT.709 and its kin (SMPTE 170M,
  // BT.470 M and B/G as "gamma22" and "gamma28", also known by their
  // systems' names, SMPTE 240M, BT.1361, the IEC 61966-2 curves) and
  // BT.2020's own 10- and 12-bit forms of it.
  static constexpr std::string_view kSdr[] = {
      "bt709",     "smpte170m", "gamma22",      "gamma28",      "bt470m",    "bt470bg",
      "smpte240m", "bt1361e",   "iec61966-2-1", "iec61966-2-4", "bt2020-10", "bt2020-12"};
  return std::find(std::begin(kSdr), std::end(kSdr), transfer) != std::end(kSdr);
}

int64_t bitrate(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return 0;
  if (v < 0 || v > 1'000'000'000'000) return 0;
  return v;
}

int64_t pcr_bitrate(std::string_view s) {
  constexpr size_t kPacket = 188;
  // The first offset where three packets in a row begin with the sync byte.
  size_t start = 0;
  for (; start < kPacket && start + 2 * kPacket < s.size(); ++start) {
    if (s[start] == 0x47 && s[start + kPacket] == 0x47 && s[start + 2 * kPacket] == 0x47) break;
  }
  if (start >= kPacket || start + 2 * kPacket >= s.size()) return 0;
  int pid = -1;
  int64_t first_pcr = -1, last_pcr = -1;
  size_t first_at = 0, last_at = 0;
  for (size_t at = start; at + kPacket <= s.size(); at += kPacket) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
    if (p[0] != 0x47) return 0;  // lost sync: the sample cannot be measured
    int this_pid = ((p[1] & 0x1f) << 8) | p[2];
    int control = (p[3] >> 4) & 3;
    if (control != 2 && control != 3) continue;
    if (p[4] < 7 || !(p[5] & 0x10)) continue;  // no PCR in this adaptation field
    if (pid == -1) pid = this_pid;
    if (this_pid != pid) continue;
    if (p[5] & 0x80) return 0;  // a discontinuity: the clock restarted
    int64_t base = (int64_t{p[6]} << 25) | (int64_t{p[7]} << 17) | (int64_t{p[8]} << 9) |
                   (int64_t{p[9]} << 1) | (p[10] >> 7);
    int64_t ext = ((p[10] & 1) << 8) | p[11];
    int64_t pcr = base * 300 + ext;
    if (last_pcr >= 0 && pcr < last_pcr) return 0;  // wrapped
    if (first_pcr < 0) {
      first_pcr = pcr;
      first_at = at;
    }
    last_pcr = pcr;
    last_at = at;
  }
  if (first_pcr < 0) return 0;
  int64_t span = last_pcr - first_pcr;
  if (span < 27'000'000 / 25) return 0;  // under 40 ms
  auto bytes = static_cast<int64_t>(last_at - first_at);
  return bytes * 8 * 27'000'000 / span;
}

Result<ProbeOutput> inspect(const Context& ctx, const std::string& ffprobe, std::string_view sample,
                            bool captions) {
  std::vector<std::string> args{"-v", "error"};
  if (captions) args.push_back("-analyze_frames");
  args.insert(args.end(), {"-print_format", "json", "-probesize", "2097152", "-analyzeduration",
                           "2000000", "-f", "mpegts", "-show_entries",
                           "stream=codec_type,codec_name,width,height,field_order,sample_aspect_"
                           "ratio,bit_rate,channels,channel_layout,color_transfer,pix_fmt,closed_"
                           "captions:stream_tags=language:format=bit_rate",
                           "-show_streams", "-show_format", "-i", "pipe:0"});
  auto cmd = ffexec::command(ctx, ffprobe.empty() ? "ffprobe" : ffprobe, std::move(args));
  ViewReader in(sample);
  LimitedWriter out;
  cmd->Stdin = &in;
  cmd->Stdout = &out;
  TRY(cmd->run());
  return ProbeOutput{out.take(), captions};
}

Result<Sample> read_sample(io::Reader& in) {
  using Steady = std::chrono::steady_clock;
  constexpr size_t kRead = 64 * 1024;
  Sample s;
  s.bytes.resize(kMaxSample);
  size_t got = 0;
  size_t first_read = 0;
  std::optional<Steady::time_point> first;
  while (got < kMaxSample) {
    if (first && got >= kLookAhead && Steady::now() - *first >= kLookAheadSpan) break;
    auto n = TRY(in.read(std::span<char>(s.bytes.data() + got, std::min(kRead, kMaxSample - got))));
    if (n == 0) break;
    if (!first) {
      first = Steady::now();
      first_read = n;
    }
    got += n;
  }
  s.bytes.resize(got);
  if (first) {
    // The bytes that came after the first read, over the time they took.
    const auto took = Steady::now() - *first;
    if (took >= std::chrono::milliseconds(500) && took <= std::chrono::seconds(3))
      s.bps = static_cast<int64_t>(static_cast<double>(got - first_read) * 8 * 1e9 /
                                   static_cast<double>(std::chrono::nanoseconds(took).count()));
  }
  return s;
}

Result<SourceInfo> inspect_sample(const Context& parent, const std::string& ffprobe,
                                  std::string_view sample, int64_t measured_bps, Duration budget) {
  if (sample.size() < kMinSample || sample.size() > kMaxSample) return fail(unknown());
  CancelSource within(parent, budget);
  const Context& ctx = within.context();
  const std::string program = ffprobe.empty() ? "ffprobe" : ffprobe;
  bool captions = !lacks_frame_analysis(program);
  auto out = inspect(ctx, program, sample, captions);
  if (!out && captions && !ctx.done()) {
    if (refused_frame_analysis(out.error())) {
      auto& k = no_frame_analysis();
      std::lock_guard lock(k.mu);
      k.paths.insert(program);
    }
    out = inspect(ctx, program, sample, false);
  }
  if (!out) return fail(unknown());
  auto info = TRY(read_probe(out->json, out->captions, measured_bps, sample));
  // A stream whose header leaves the scan open (HEVC's never tells it)
  // shows it in its pictures: one decoded key picture is enough.
  if (!info.scan_known) {
    auto pictures = picture_scan(ctx, program, sample);
    if (!pictures) return fail(unknown());
    TRY(read_picture_scan(*pictures, info));
  }
  if (!info.scan_known) return fail(unknown());
  return info;
}

InspectingReader::InspectingReader(std::unique_ptr<io::Reader> body, Clock& clock)
    : body_(std::move(body)), clock_(clock) {}

std::string_view InspectingReader::peek(size_t n) {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  while (buf_.size() < n && !ended_ && !failed_ && !closed_) {
    size_t have = buf_.size();
    buf_.resize(n);
    auto got = body_->read(std::span<char>(buf_.data() + have, n - have));
    if (!got) {
      buf_.resize(have);
      failed_ = got.error();
      break;
    }
    buf_.resize(have + *got);
    if (*got == 0) ended_ = true;
  }
  return std::string_view(buf_).substr(0, std::min(n, buf_.size()));
}

Result<size_t> InspectingReader::read(std::span<char> buf) {
  if (closed_) return fail(ErrorKind::Unavailable, "the live stream is closed");
  if (pos_ < buf_.size()) {
    size_t n = std::min(buf.size(), buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, n, buf.data());
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    return n;
  }
  // What the look met at its end is met again by the reader.
  if (failed_) return fail(*failed_);
  if (ended_) return size_t{0};
  return body_->read(buf);
}

void InspectingReader::close() {
  closed_ = true;
  body_.reset();
  buf_.clear();
  pos_ = 0;
}

Result<SourceInfo> InspectingReader::inspect(const Context& ctx, const std::string& ffprobe) {
  auto start = clock_.steady_now();
  std::string sample(peek(kLookAhead));
  auto took = clock_.steady_now() - start;
  int64_t measured = 0;
  if (took >= std::chrono::milliseconds(500) && took <= std::chrono::seconds(3)) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    measured = static_cast<int64_t>(static_cast<double>(sample.size()) * 8 * 1e9 /
                                    static_cast<double>(ns));
  }
  return inspect_sample(ctx, ffprobe, sample, measured);
}

}  // namespace vc::livetv
