#include "playback/container/parameter_sets.h"

#include <fmt/core.h>
#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "playback/container/fmp4.h"
#include "playback/container/rbsp_bits.h"

namespace vc::playback {
namespace {

// What precedes the child boxes of a sample description (its full-box
// header and entry count) and of a visual sample entry.
constexpr int64_t kStsdHead = 8;
constexpr int64_t kVisualEntryHead = 78;
constexpr size_t kMostSets = 31;  // five bits count the SPSs
constexpr size_t kMostPps = 255;

Error avc_error(std::string message) {
  return Error::invalid("avcC: " + std::move(message));
}

std::string box_of(std::string_view typ, std::string_view body) {
  std::string out;
  put_be32(out, static_cast<uint32_t>(8 + body.size()));
  out += typ;
  out += body;
  return out;
}

// The path of boxes from a trak to its sample entry's configuration.
const std::vector<std::string_view>& config_path() {
  static const std::vector<std::string_view> path{"mdia", "minf", "stbl", "stsd"};
  return path;
}

bool is_avc_entry(std::string_view typ) {
  return typ == "avc1" || typ == "avc3";
}

// Where the child boxes of box start: after the fields some boxes keep
// before them.
int64_t children_at(const Mp4Box& box) {
  if (box.typ == "stsd") return box.body + kStsdHead;
  if (is_avc_entry(box.typ)) return box.body + kVisualEntryHead;
  return box.body;
}

// Rebuilds box (an 8-byte header again) with the fields before its
// children kept and each child replaced by what child returns for it.
Result<std::string> rebuild_with_head(
    std::string_view buf, const Mp4Box& box,
    const std::function<Result<std::string>(const Mp4Box&)>& child) {
  const int64_t at = children_at(box);
  if (at > box.end) return fail(avc_error(fmt::format("{} is too short", box.typ)));
  auto kids = TRY(mp4_boxes(buf, at, box.end));
  std::string body(buf.substr(static_cast<size_t>(box.body), static_cast<size_t>(at - box.body)));
  for (const auto& k : kids) body += TRY(child(k));
  return box_of(box.typ, body);
}

std::string bytes_of(std::string_view buf, const Mp4Box& b) {
  return std::string(
      buf.substr(static_cast<size_t>(b.start), static_cast<size_t>(b.end - b.start)));
}

// The "avcC" box of track video_id, found by walking init.
Result<Mp4Box> find_avcc(std::string_view init, uint32_t video_id) {
  auto top = TRY(mp4_boxes(init, 0, static_cast<int64_t>(init.size())));
  for (const auto& moov : top) {
    if (moov.typ != "moov") continue;
    for (const auto& trak : TRY(mp4_boxes(init, moov.body, moov.end))) {
      if (trak.typ != "trak" || trak_id(init, trak) != video_id) continue;
      Mp4Box at = trak;
      for (std::string_view step : config_path()) {
        auto next = child_box(init, at, step);
        if (!next) return fail(avc_error(fmt::format("the track has no {}", step)));
        at = *next;
      }
      auto entries = TRY(mp4_boxes(init, children_at(at), at.end));
      for (const auto& e : entries) {
        if (!is_avc_entry(e.typ)) continue;
        for (const auto& c : TRY(mp4_boxes(init, children_at(e), e.end)))
          if (c.typ == "avcC") return c;
      }
      return fail(avc_error("the track is not H.264"));
    }
  }
  return fail(avc_error(fmt::format("no track {}", video_id)));
}

struct Record {
  std::string head;  // version, profile, compatibility, level, length size
  AvcParameterSets sets;
  std::string tail;  // what follows the PPS list (the High profiles' fields)
};

Result<Record> parse_record(std::string_view b) {
  auto need = [&](size_t at, size_t n) -> Status {
    if (at + n > b.size()) return fail(avc_error("the record ends early"));
    return ok();
  };
  TRY(need(0, 6));
  Record r;
  r.head = std::string(b.substr(0, 5));
  size_t at = 5;
  auto sets = [&](size_t count, std::vector<std::string>& out) -> Status {
    for (size_t i = 0; i < count; ++i) {
      TRY(need(at, 2));
      size_t n =
          static_cast<size_t>(static_cast<uint8_t>(b[at])) << 8 | static_cast<uint8_t>(b[at + 1]);
      at += 2;
      TRY(need(at, n));
      out.emplace_back(b.substr(at, n));
      at += n;
    }
    return ok();
  };
  size_t nsps = static_cast<uint8_t>(b[at++]) & 0x1F;
  TRY(sets(nsps, r.sets.sps));
  TRY(need(at, 1));
  size_t npps = static_cast<uint8_t>(b[at++]);
  TRY(sets(npps, r.sets.pps));
  r.tail = std::string(b.substr(at));
  return r;
}

void put_sets(std::string& out, const std::vector<std::string>& sets) {
  for (const auto& s : sets) {
    out += static_cast<char>(s.size() >> 8);
    out += static_cast<char>(s.size() & 0xFF);
    out += s;
  }
}

}  // namespace

Result<AvcParameterSets> avc_parameter_sets(std::string_view init, uint32_t video_id) {
  Mp4Box avcc = TRY(find_avcc(init, video_id));
  Record r = TRY(parse_record(
      init.substr(static_cast<size_t>(avcc.body), static_cast<size_t>(avcc.end - avcc.body))));
  return std::move(r.sets);
}

Result<int> parameter_set_id(std::string_view nal) {
  if (nal.empty()) return fail(avc_error("an empty parameter set"));
  const int type = static_cast<uint8_t>(nal[0]) & 0x1F;
  // An SPS names itself after its profile, constraint and level bytes; a
  // PPS first of all.
  if (type != 7 && type != 8)
    return fail(avc_error(fmt::format("NAL unit type {} is no parameter set", type)));
  RbspBits bits(nal.substr(1));
  if (type == 7) bits.u(24);
  const uint32_t id = bits.ue();
  const uint32_t most = type == 7 ? 31 : 255;
  if (!bits.ok() || id > most) return fail(avc_error("a parameter set without a readable id"));
  return static_cast<int>(id);
}

Result<int> unused_parameter_set_id(const AvcParameterSets& sets) {
  std::set<int> used;
  for (const auto& s : sets.sps) used.insert(TRY(parameter_set_id(s)));
  for (const auto& p : sets.pps) used.insert(TRY(parameter_set_id(p)));
  for (int id = 0; id <= 31; ++id)
    if (!used.contains(id)) return id;
  return fail(avc_error("every id is taken"));
}

Result<std::string> with_parameter_sets(std::string_view init, uint32_t video_id,
                                        const AvcParameterSets& extra) {
  Mp4Box avcc = TRY(find_avcc(init, video_id));
  Record r = TRY(parse_record(
      init.substr(static_cast<size_t>(avcc.body), static_cast<size_t>(avcc.end - avcc.body))));
  std::set<int> sps_ids, pps_ids;
  for (const auto& s : r.sets.sps) sps_ids.insert(TRY(parameter_set_id(s)));
  for (const auto& p : r.sets.pps) pps_ids.insert(TRY(parameter_set_id(p)));
  for (const auto& s : extra.sps)
    if (sps_ids.contains(TRY(parameter_set_id(s))))
      return fail(avc_error("the added SPS reuses an id"));
  for (const auto& p : extra.pps)
    if (pps_ids.contains(TRY(parameter_set_id(p))))
      return fail(avc_error("the added PPS reuses an id"));
  r.sets.sps.insert(r.sets.sps.end(), extra.sps.begin(), extra.sps.end());
  r.sets.pps.insert(r.sets.pps.end(), extra.pps.begin(), extra.pps.end());
  if (r.sets.sps.size() > kMostSets || r.sets.pps.size() > kMostPps)
    return fail(avc_error("too many parameter sets"));
  std::string body = r.head;
  body += static_cast<char>(0xE0 | r.sets.sps.size());
  put_sets(body, r.sets.sps);
  body += static_cast<char>(r.sets.pps.size());
  put_sets(body, r.sets.pps);
  body += r.tail;
  const std::string config = box_of("avcC", body);

  // Every box from the top down to the configuration is built again with
  // its new size; the rest is copied.
  std::function<Result<std::string>(const Mp4Box&)> walk =
      [&](const Mp4Box& b) -> Result<std::string> {
    if (b.start == avcc.start) return config;
    if (b.end <= avcc.start || b.start > avcc.start) return bytes_of(init, b);
    return rebuild_with_head(init, b, walk);
  };
  std::string out;
  for (const auto& b : TRY(mp4_boxes(init, 0, static_cast<int64_t>(init.size()))))
    out += TRY(walk(b));
  return out;
}

}  // namespace vc::playback
