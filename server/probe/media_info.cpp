// The stored probe record and the subtitle codec classes.
#include "probe/probe.h"

namespace vc::probe {
namespace {

// Per video stream whose details are known.
struct VideoExtra {
  int64_t Index = 0;
  std::string CodecTag;
  int64_t DVCompat = 0;
  int64_t DVLevel = 0;
  std::string FieldOrder;
  static constexpr json::FieldOption json_options[] = {
      {"Index", 0, "index"},
      {"CodecTag", json::kOmitEmpty, "codecTag"},
      {"DVCompat", json::kOmitEmpty, "dvCompat"},
      {"DVLevel", json::kOmitEmpty, "dvLevel"},
      {"FieldOrder", json::kOmitEmpty, "fieldOrder"},
  };
};
BOOST_DESCRIBE_STRUCT(VideoExtra, (), (Index, CodecTag, DVCompat, DVLevel, FieldOrder))

// Per audio stream marked commentary or descriptive.
struct AudioExtra {
  int64_t Index = 0;
  bool Commentary = false;
  bool Descriptive = false;
  static constexpr json::FieldOption json_options[] = {
      {"Index", 0, "index"},
      {"Commentary", json::kOmitEmpty, "commentary"},
      {"Descriptive", json::kOmitEmpty, "descriptive"},
  };
};
BOOST_DESCRIBE_STRUCT(AudioExtra, (), (Index, Commentary, Descriptive))

// What playback needs but the API does not show.
struct Extra {
  int64_t StartUs = 0;
  std::vector<Chapter> Chapters;
  std::vector<VideoExtra> Video;
  std::vector<AudioExtra> Audio;
  static constexpr json::FieldOption json_options[] = {
      {"StartUs", 0, "startUs"},
      {"Chapters", 0, "chapters"},
      {"Video", json::kOmitEmpty, "video"},
      {"Audio", json::kOmitEmpty, "audio"},
  };
};
BOOST_DESCRIBE_STRUCT(Extra, (), (StartUs, Chapters, Video, Audio))

}  // namespace

Result<std::string> Encode(const MediaInfo& info) {
  json::value v = json::to_value(info);
  if (info.Extended) {
    Extra extra;
    extra.StartUs = info.StartUs;
    extra.Chapters = info.Chapters;
    for (const auto& s : info.Video)
      if (s.Detailed)
        extra.Video.push_back({s.Index, s.CodecTag, s.DVCompat, s.DVLevel, s.FieldOrder});
    for (const auto& a : info.Audio)
      if (a.Commentary || a.Descriptive)
        extra.Audio.push_back({a.Index, a.Commentary, a.Descriptive});
    v.as_object().emplace("extra", json::to_value(extra));
  }
  return json::serialize(v);
}

Result<MediaInfo> Parse(std::string_view text) {
  json::value v = TRY(json::parse(text));
  MediaInfo info;
  TRY(json::from_value(v, info));
  const json::value* raw = v.is_object() ? v.as_object().if_contains("extra") : nullptr;
  if (!raw || raw->is_null()) return info;
  Extra extra;
  TRY_WRAP(json::from_value(*raw, extra), "extra");
  info.StartUs = extra.StartUs;
  info.Chapters = std::move(extra.Chapters);
  info.Extended = true;
  for (const auto& e : extra.Video) {
    for (auto& s : info.Video) {
      if (s.Index != e.Index) continue;
      s.CodecTag = e.CodecTag;
      s.DVCompat = e.DVCompat;
      s.DVLevel = e.DVLevel;
      s.FieldOrder = e.FieldOrder;
      s.Detailed = true;
    }
  }
  for (const auto& e : extra.Audio) {
    for (auto& a : info.Audio) {
      if (a.Index != e.Index) continue;
      a.Commentary = e.Commentary;
      a.Descriptive = e.Descriptive;
    }
  }
  return info;
}

std::string_view SubtitleKind(std::string_view codec) {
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

}  // namespace vc::probe
