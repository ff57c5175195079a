// FFprobe's JSON report reduced to a MediaInfo. FFprobe writes most numbers
// as text and leaves keys out freely, so every read here is lenient: a
// missing key is empty or 0, a number that does not read is 0.
#include <cmath>
#include <limits>

#include "base/text.h"
#include "probe/probe.h"
#include "probe/report.h"

namespace vc::probe {

// Seconds scaled to milliseconds or microseconds come through here. Infinity and NaN give 0 as
// well, so callers need no check of their own.
int64_t round_half_away(double x) {
  if (!std::isfinite(x)) return 0;
  double r = std::round(x);  // halves away from zero
  // Casting a double that int64_t cannot hold is undefined, so the bound sits a little under 2^63,
  // about 9.22e18. A value at or past it becomes 0 and is not clamped.
  if (r >= 9.2e18 || r <= -9.2e18) return 0;
  return static_cast<int64_t>(r);
}

// Drops the fraction instead of rounding: 4.9 gives 4 and -4.9 gives -4. The range test has to
// come before the cast, for the same reason as in round_half_away.
int64_t cut_toward_zero(double x) {
  if (!std::isfinite(x) || x >= 9.2e18 || x <= -9.2e18) return 0;
  return static_cast<int64_t>(x);
}

std::optional<double> read_number(std::string_view s) {
  auto d = parse_double(s);
  // A parsed infinity or NaN counts as no number, so callers can divide and scale the result
  // freely.
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return d;
}

namespace {

using boost::json::object;
using boost::json::value;

// Returns null for a missing key. The pointer looks into the object, so it is good only while the
// report stays alive and unchanged.
const value* field(const object& o, std::string_view key) {
  return o.if_contains(key);
}

// A value of another type, such as a JSON number, reads as empty; it is not turned into text.
std::string text(const object& o, std::string_view key) {
  const value* v = field(o, key);
  if (!v || !v->is_string()) return "";
  return std::string(v->get_string());
}

// A number given either as a JSON number or as text.
double number(const object& o, std::string_view key) {
  const value* v = field(o, key);
  if (!v) return 0;
  if (v->is_double()) return std::isfinite(v->get_double()) ? v->get_double() : 0;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_string()) return read_number(std::string_view(v->get_string())).value_or(0);
  return 0;
}

// Unlike number(), this keeps a JSON integer out of double, which cannot hold every integer above
// 2^53. Text is trimmed before it is parsed, and "N/A" ends as 0.
int64_t integer(const object& o, std::string_view key) {
  const value* v = field(o, key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  // An unsigned value too large for int64_t reads as 0; a bare cast would turn it negative.
  if (v->is_uint64())
    return std::in_range<int64_t>(v->get_uint64()) ? static_cast<int64_t>(v->get_uint64()) : 0;
  if (v->is_double()) return cut_toward_zero(v->get_double());
  if (v->is_string()) return parse_int(trim(std::string_view(v->get_string()))).value_or(0);
  return 0;
}

// Only a JSON number counts, cut to an integer.
int64_t json_integer(const object& o, std::string_view key) {
  const value* v = field(o, key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64())
    return std::in_range<int64_t>(v->get_uint64()) ? static_cast<int64_t>(v->get_uint64()) : 0;
  if (v->is_double()) return cut_toward_zero(v->get_double());
  // Text lands here, so "5" gives 0 where integer() would give 5.
  return 0;
}

// Falls back to one shared empty object, so lookups can be chained without null checks: a stream
// with no tags simply has an empty title. The result is a reference into the report or to that
// static, not a copy.
const object& sub_object(const object& o, std::string_view key) {
  static const object kEmpty;
  const value* v = field(o, key);
  return v && v->is_object() ? v->get_object() : kEmpty;
}

const boost::json::array& sub_array(const object& o, std::string_view key) {
  static const boost::json::array kEmpty;
  const value* v = field(o, key);
  return v && v->is_array() ? v->get_array() : kEmpty;
}

// Only the value 1 sets a flag. A missing key, 0, 2 or a JSON true all read as false.
bool flag(const object& disposition, std::string_view key) {
  return integer(disposition, key) == 1;
}

// Reads a fraction and rounds it to three decimals: "24000/1001" is 23.97602..., scaled to 23976
// and returned as 23.976. Text with no slash, such as "30", gives 0.
double frame_rate_of(std::string_view r) {
  size_t slash = r.find('/');
  if (slash == std::string_view::npos) return 0;
  auto num = read_number(r.substr(0, slash));
  auto den = read_number(r.substr(slash + 1));
  // Rejecting a zero denominator before the division makes "0/0" come out as 0, which reduce()
  // takes as the sign to try its other rate.
  if (!num || !den || *num <= 0 || *den <= 0) return 0;
  return static_cast<double>(round_half_away(*num / *den * 1000)) / 1000;
}

// The three numbers are filled only for "dolbyvision"; for the other kinds they stay 0. An empty
// kind means no HDR was recognised.
struct HdrKind {
  std::string kind;
  int64_t profile = 0, compat = 0, level = 0;
};

// Side data is searched before the transfer is looked at, so a stream with smpte2084 and a Dolby
// Vision entry is "dolbyvision", not "hdr10". The first matching entry wins.
HdrKind hdr_kind(std::string_view transfer, const boost::json::array& side_data) {
  for (const auto& e : side_data) {
    if (!e.is_object()) continue;
    const object& sd = e.get_object();
    const value* t = field(sd, "side_data_type");
    if (!t || !t->is_string()) continue;
    std::string type = to_lower_ascii(std::string_view(t->get_string()));
    if (type.find("dovi") != std::string::npos || type.find("dolby vision") != std::string::npos)
      return {"dolbyvision", json_integer(sd, "dv_profile"),
              json_integer(sd, "dv_bl_signal_compatibility_id"), json_integer(sd, "dv_level")};
  }
  if (transfer == "smpte2084") return {"hdr10"};
  if (transfer == "arib-std-b67") return {"hlg"};
  return {};
}

// Accepts exactly four ASCII letters or digits and lowers them, so "HEV1" becomes "hev1".
// "[0][0][0][0]" fails on length and "mp4." on its dot.
std::string codec_tag(std::string_view tag) {
  if (tag.size() != 4) return "";
  for (char c : tag) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!ok) return "";
  }
  return to_lower_ascii(tag);
}

}  // namespace

// Only text that does not parse fails here. Valid JSON that is not an object passes, and the
// readers below treat it as an empty report.
Result<boost::json::value> parse_report(std::string_view report) {
  auto v = json::parse(report);
  if (!v) return fail(std::move(v).error().wrap("parse ffprobe output"));
  return std::move(*v);
}

// Keeps report order and turns seconds into milliseconds. A chapter without a title, or with an
// unreadable end, is kept, so an end of 0 can lie before its start.
std::vector<Chapter> chapters_of(const boost::json::value& report) {
  std::vector<Chapter> out;
  if (!report.is_object()) return out;
  for (const auto& e : sub_array(report.get_object(), "chapters")) {
    if (!e.is_object()) continue;
    const object& c = e.get_object();
    out.push_back({round_half_away(number(c, "start_time") * 1000),
                   round_half_away(number(c, "end_time") * 1000),
                   std::string(trim(text(sub_object(c, "tags"), "title")))});
  }
  return out;
}

// Seconds to microseconds: "0.007000" gives 7000. The result can be negative.
int64_t start_us_of(const boost::json::value& report) {
  if (!report.is_object()) return 0;
  return round_half_away(number(sub_object(report.get_object(), "format"), "start_time") * 1e6);
}

// Cannot fail: whatever is absent or misshapen leaves an empty or zero field. Streams keep their
// report order within each list.
MediaInfo reduce(const boost::json::value& report) {
  static const object kEmpty;
  const object& root = report.is_object() ? report.get_object() : kEmpty;
  const object& format = sub_object(root, "format");

  MediaInfo info;
  info.format_name = text(format, "format_name");
  // Takes the first of the comma-separated names. With no comma, find gives npos and substr keeps
  // the whole string.
  info.container = info.format_name.substr(0, info.format_name.find(','));
  info.duration_ms = round_half_away(number(format, "duration") * 1000);
  info.bit_rate = integer(format, "bit_rate");
  info.size = integer(format, "size");
  info.start_us = start_us_of(report);
  info.chapters = chapters_of(report);
  info.extended = true;

  for (const auto& e : sub_array(root, "streams")) {
    if (!e.is_object()) continue;
    const object& s = e.get_object();
    const object& tags = sub_object(s, "tags");
    const object& disp = sub_object(s, "disposition");
    // Streams of another type, such as "data", match no branch below and are dropped.
    std::string type = text(s, "codec_type");
    if (type == "audio") {
      AudioStream a;
      a.index = integer(s, "index");
      a.codec = text(s, "codec_name");
      a.profile = text(s, "profile");
      a.channels = integer(s, "channels");
      a.channel_layout = text(s, "channel_layout");
      a.sample_rate = integer(s, "sample_rate");
      a.bit_rate = integer(s, "bit_rate");
      a.language = text(tags, "language");
      a.title = text(tags, "title");
      a.default_ = flag(disp, "default");
      a.commentary = flag(disp, "comment");
      a.descriptive = flag(disp, "visual_impaired");
      info.audio.push_back(std::move(a));
    } else if (type == "video") {
      if (flag(disp, "attached_pic")) continue;  // cover pictures are not video
      VideoStream v;
      v.index = integer(s, "index");
      v.codec = text(s, "codec_name");
      v.profile = text(s, "profile");
      v.width = integer(s, "width");
      v.height = integer(s, "height");
      v.frame_rate = frame_rate_of(text(s, "avg_frame_rate"));
      // Zero means the average rate was missing or unusable, for example "0/0"; only then is the
      // second rate read.
      if (v.frame_rate == 0) v.frame_rate = frame_rate_of(text(s, "r_frame_rate"));
      v.pixel_format = text(s, "pix_fmt");
      v.bit_depth = integer(s, "bits_per_raw_sample");
      if (v.bit_depth == 0 && v.pixel_format.find("10") != std::string::npos) v.bit_depth = 10;
      v.bit_rate = integer(s, "bit_rate");
      v.language = text(tags, "language");
      v.title = text(tags, "title");
      v.default_ = flag(disp, "default");
      v.field_order = text(s, "field_order");
      v.reorder_depth = integer(s, "has_b_frames");
      HdrKind h = hdr_kind(text(s, "color_transfer"), sub_array(s, "side_data_list"));
      v.hdr = h.kind;
      v.dv_profile = h.profile;
      v.dv_compat = h.compat;
      v.dv_level = h.level;
      v.codec_tag = codec_tag(text(s, "codec_tag_string"));
      v.detailed = true;
      info.video.push_back(std::move(v));
    } else if (type == "subtitle") {
      SubtitleStream t;
      t.index = integer(s, "index");
      t.codec = text(s, "codec_name");
      t.language = text(tags, "language");
      t.title = text(tags, "title");
      t.default_ = flag(disp, "default");
      t.forced = flag(disp, "forced");
      t.image = subtitle_kind(t.codec) == "image";
      info.subtitles.push_back(std::move(t));
    }
  }
  return info;
}

// A parse error returns early through TRY; after that nothing can fail.
Result<MediaInfo> reduce_report(std::string_view report) {
  auto v = TRY(parse_report(report));
  return reduce(v);
}

}  // namespace vc::probe
