// The stored probe record and the subtitle codec classes.
#include "probe/probe.h"

#include "base/text.h"

namespace vc::probe {
namespace {

// Lower camel case keys, as the stored media record has them.
constexpr json::KeyCase json_key_case(const void*) {
  return json::KeyCase::LowerCamel;
}

// Per video stream whose details are known.
struct VideoExtra {
  // The stream's own index, not its place in the list; written even when 0, since parse finds the
  // stream by it.
  int64_t index = 0;
  std::string codec_tag;
  int64_t dv_compat = 0;
  int64_t dv_level = 0;
  std::string field_order;
  // Written even when 0: a record stored before it was probed has none.
  std::optional<int64_t> reorder_depth;
  static constexpr json::FieldOption json_options[] = {
      {"codec_tag", json::kOmitEmpty},     {"dv_compat", json::kOmitEmpty},
      {"dv_level", json::kOmitEmpty},      {"field_order", json::kOmitEmpty},
      {"reorder_depth", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(VideoExtra, (),
                      (index, codec_tag, dv_compat, dv_level, field_order, reorder_depth))

// Per audio stream marked commentary or descriptive.
struct AudioExtra {
  int64_t index = 0;
  bool commentary = false;
  bool descriptive = false;
  static constexpr json::FieldOption json_options[] = {
      {"commentary", json::kOmitEmpty},
      {"descriptive", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(AudioExtra, (), (index, commentary, descriptive))

// What playback needs but the API does not show.
struct Extra {
  int64_t start_us = 0;
  std::vector<Chapter> chapters;
  std::vector<VideoExtra> video;
  std::vector<AudioExtra> audio;
  // start_us and chapters are not listed here, so an extended record without chapters still stores
  // an empty list.
  static constexpr json::FieldOption json_options[] = {
      {"video", json::kOmitEmpty},
      {"audio", json::kOmitEmpty},
  };
};
BOOST_DESCRIBE_STRUCT(Extra, (), (start_us, chapters, video, audio))

}  // namespace

Result<std::string> encode(const MediaInfo& info) {
  json::value v = json::to_value(info);
  if (info.extended) {
    Extra extra;
    extra.start_us = info.start_us;
    extra.chapters = info.chapters;
    // A stream that is not detailed gets no entry, and parse sets detailed only for streams that
    // have one, so the flag itself needs no key. A depth of kReorderUnknown (-1) becomes no value
    // and its key is left out, while 0 is stored as 0.
    for (const auto& s : info.video)
      if (s.detailed)
        extra.video.push_back({s.index, s.codec_tag, s.dv_compat, s.dv_level, s.field_order,
                               s.reorder_depth == kReorderUnknown
                                   ? std::nullopt
                                   : std::optional<int64_t>(s.reorder_depth)});
    // Streams with neither flag are skipped without loss, as both flags read back as false by
    // default.
    for (const auto& a : info.audio)
      if (a.commentary || a.descriptive)
        extra.audio.push_back({a.index, a.commentary, a.descriptive});
    v.as_object().emplace("extra", json::to_value(extra));
  }
  return json::serialize(v);
}

Result<MediaInfo> parse(std::string_view text) {
  json::value v = TRY(json::parse(text));
  MediaInfo info;
  TRY(json::from_value(v, info));
  const json::value* raw = v.is_object() ? v.as_object().if_contains("extra") : nullptr;
  // Without details extended stays false, which tells a caller that a start_us of 0 and empty
  // chapters mean unknown, not none.
  if (!raw || raw->is_null()) return info;
  Extra extra;
  TRY_WRAP(json::from_value(*raw, extra), "extra");
  info.start_us = extra.start_us;
  info.chapters = std::move(extra.chapters);
  info.extended = true;
  // Entries are matched by index, so their order does not matter. One without a stream changes
  // nothing, one whose index several streams share fills them all, and of two entries with the
  // same index the later wins.
  for (const auto& e : extra.video) {
    for (auto& s : info.video) {
      if (s.index != e.index) continue;
      s.codec_tag = e.codec_tag;
      s.dv_compat = e.dv_compat;
      s.dv_level = e.dv_level;
      s.field_order = e.field_order;
      s.reorder_depth = e.reorder_depth.value_or(kReorderUnknown);
      s.detailed = true;
    }
  }
  for (const auto& e : extra.audio) {
    for (auto& a : info.audio) {
      if (a.index != e.index) continue;
      a.commentary = e.commentary;
      a.descriptive = e.descriptive;
    }
  }
  return info;
}

// Letter case counts, so "SRT" gives "" just as an unknown codec does. The result points to a
// string literal and stays valid.
std::string_view subtitle_kind(std::string_view codec) {
  static constexpr std::string_view kText[] = {"ass",    "srt",    "ssa",     "text",
                                               "subrip", "webvtt", "mov_text"};
  static constexpr std::string_view kImage[] = {"xsub", "dvb_subtitle", "dvd_subtitle",
                                                "hdmv_pgs_subtitle"};
  for (auto c : kText)
    if (codec == c) return "text";
  for (auto c : kImage)
    if (codec == c) return "image";
  return "";
}

// format_name is searched name by name, and container stands in when it is empty. The last line
// looks at container once more, so "hls" there counts even beside a format_name of "mov,mp4".
bool is_playlist(const MediaInfo& info) {
  for (const auto& name : split(info.format_name.empty() ? info.container : info.format_name, ','))
    if (name == "hls" || name == "concat") return true;
  return info.container == "hls" || info.container == "concat";
}

}  // namespace vc::probe
