/*
 * Checks the inits and media segments of encoded renditions by walking their MP4 boxes, and reads
 * out the codec string, channel count and starting decode time. The video and audio checks share
 * one walk from the movie box down to a sample entry, then read fixed offsets inside that entry
 * and its configuration box. A startup buffer is split into its init and its segment, and each
 * part goes through the same checks as one that stands alone. Nothing is kept between calls, and a
 * refusal comes back as an error value.
 */
#include "playback/container/rendition_checks.h"

#include <fmt/format.h>

namespace vc::playback {
namespace {

Error invalid(std::string_view text) {
  return Error(ErrorKind::Invalid, std::string(text));
}

// Does no bounds check, so a caller compares body_size or the buffer's size with the offset first.
uint8_t byte_at(std::string_view b, int64_t at) {
  return static_cast<uint8_t>(b[static_cast<size_t>(at)]);
}

uint16_t be16(std::string_view b, int64_t at) {
  return static_cast<uint16_t>(byte_at(b, at) << 8 | byte_at(b, at + 1));
}

int64_t body_size(const Mp4Box& b) {
  return b.end - b.body;
}

// The first box of the type among those from `from` to the parent's end.
std::optional<Mp4Box> child_from(std::string_view buf, const Mp4Box& parent, int64_t from,
                                 std::string_view typ) {
  // Sample entries keep fixed fields ahead of their child boxes. Moving the body of a copy past
  // those fields makes child_box start at the first real child.
  Mp4Box inner = parent;
  inner.body = from;
  return child_box(buf, inner, typ);
}

// The one text for hls_video_boundary's own refusals; errors passed up from the box readers it
// calls keep theirs.
constexpr std::string_view kNoBoundary = "HLS video fragment has no independent capture boundary";

}  // namespace

// Finds the first sample entry of the type in any track. The box returned holds offsets into init,
// so callers must read it against that same buffer.
Result<Mp4Box> encoded_sample_entry(std::string_view init, std::string_view type) {
  const auto top = TRY(mp4_boxes(init, 0, static_cast<int64_t>(init.size())));
  for (const Mp4Box& moov : top) {
    if (moov.typ != "moov") continue;
    const auto kids = TRY(mp4_boxes(init, moov.body, moov.end));
    for (const Mp4Box& trak : kids) {
      if (trak.typ != "trak") continue;
      std::optional<Mp4Box> b = trak;
      for (std::string_view step : {"mdia", "minf", "stbl", "stsd"}) {
        b = child_box(init, *b, step);
        if (!b) break;
      }
      // A track without the full path is passed over, since another may still match. The 8 bytes
      // are the stsd's version, flags and entry count, which precede its entries.
      if (!b || body_size(*b) < 8) continue;
      const auto entries = TRY(mp4_boxes(init, b->body + 8, b->end));
      for (const Mp4Box& e : entries)
        if (e.typ == type) return e;
    }
  }
  return fail(invalid(fmt::format("VOD ladder has no encoded {} sample entry", type)));
}

Result<std::string> encoded_video_codec(std::string_view init, int64_t width, int64_t height) {
  const Mp4Box e = TRY(encoded_sample_entry(init, "avc1"));
  // Width and height sit at bytes 24 and 26 of a visual sample entry, and its child boxes start at
  // byte 78, so a shorter body is refused before anything is read.
  if (body_size(e) <= 77 || be16(init, e.body + 24) != width || be16(init, e.body + 26) != height)
    return fail(invalid("VOD ladder encoded resolution does not match its contract"));
  std::optional<Mp4Box> avcc = child_from(init, e, e.body + 78, "avcC");
  if (!avcc || body_size(*avcc) < 4 || byte_at(init, avcc->body) != 1)
    return fail(invalid("VOD ladder H.264 configuration is unavailable"));
  // Profile, compatibility and level follow the record's version byte: 01 64 00 1F gives
  // avc1.64001F.
  return fmt::format("avc1.{:02X}{:02X}{:02X}", byte_at(init, avcc->body + 1),
                     byte_at(init, avcc->body + 2), byte_at(init, avcc->body + 3));
}

// Returns the payload of the MPEG-4 descriptor at the start of bytes, as a view into them;
// whatever follows the payload is left out.
Result<std::string_view> audio_descriptor(std::string_view bytes, uint8_t tag) {
  if (bytes.size() < 2 || static_cast<uint8_t>(bytes[0]) != tag)
    return fail(invalid("VOD ladder audio descriptor is unavailable"));
  uint64_t size = 0;
  // The length takes one to four bytes of seven bits each, high bits first, and a set top bit
  // means another follows. For example, 80 80 80 22 and a plain 22 both mean 34.
  for (size_t i = 1; i < bytes.size() && i <= 4; ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    size = size << 7 | (b & 0x7F);
    if ((b & 0x80) == 0) {
      if (bytes.size() - (i + 1) < size)
        return fail(invalid("VOD ladder audio descriptor is truncated"));
      return bytes.substr(i + 1, size);
    }
  }
  return fail(invalid("VOD ladder audio descriptor is truncated"));
}

Result<int64_t> aac_channels(std::string_view config) {
  const size_t bits = config.size() * 8;
  auto read = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      const size_t p = at + i;
      v = v << 1 | ((static_cast<uint8_t>(config[p / 8]) >> (7 - p % 8)) & 1);
    }
    return v;
  };
  // The size test must come first, because read does no bounds check of its own. The upper limit
  // also bounds the bit-by-bit scan below.
  if (config.size() < 2 || config.size() > 256 || read(0, 5) != 2)
    return fail(invalid("VOD ladder common audio must be AAC-LC"));
  // After five bits of object type come four of rate index and four of channel configuration: 12
  // 10 reads as type 2, rate index 4, 2 channels.
  const uint32_t rate = read(5, 4), channels = read(9, 4);
  if (rate > 12 || channels < 1 || channels > 7)
    return fail(invalid("VOD ladder AAC rate or channel configuration is unsupported"));
  // Looks at every bit position after the first 13 bits for the SBR sync extension: the 11-bit
  // mark 0x2B7, object type 5 and a set presence bit. With the bit clear, the config passes.
  for (size_t p = 13; p + 17 <= bits; ++p) {
    if (read(p, 11) == 0x2B7 && read(p + 11, 5) == 5 && read(p + 16, 1) == 1)
      return fail(invalid("VOD ladder common audio has an unsupported SBR extension"));
  }
  // Configuration 7 stands for eight channels (7.1); 1 to 6 are the channel count itself.
  return channels == 7 ? 8 : static_cast<int64_t>(channels);
}

Result<int64_t> encoded_audio_channels(std::string_view init) {
  const Mp4Box e = TRY(encoded_sample_entry(init, "mp4a"));
  // A version 0 sound entry has 28 bytes of fields before its child boxes; other versions may have
  // more, which would shift the esds.
  if (body_size(e) < 28 || be16(init, e.body + 8) != 0)
    return fail(invalid("VOD ladder audio sample entry version is unsupported"));
  std::optional<Mp4Box> esds = child_from(init, e, e.body + 28, "esds");
  if (!esds || body_size(*esds) < 4)
    return fail(invalid("VOD ladder AAC configuration is unavailable"));
  const std::string_view body =
      init.substr(static_cast<size_t>(esds->body + 4), static_cast<size_t>(body_size(*esds) - 4));
  Result<std::string_view> es = audio_descriptor(body, 3);
  if (!es || es->size() < 3) return fail(invalid("VOD ladder audio ES descriptor is unavailable"));
  const auto flags = static_cast<uint8_t>((*es)[2]);
  // Three bytes, the ES id and the flags, come first. Each flag then adds an optional field in
  // this order: a 2-byte dependency id, a URL with its own length byte, a 2-byte clock reference
  // id. The decoder config starts only after them.
  size_t skip = 3;
  if ((flags & 0x80) != 0) skip += 2;
  if ((flags & 0x40) != 0) {
    if (skip >= es->size()) return fail(invalid("VOD ladder audio URL descriptor is truncated"));
    skip += 1 + static_cast<uint8_t>((*es)[skip]);
  }
  if ((flags & 0x20) != 0) skip += 2;
  if (es->size() < skip) return fail(invalid("VOD ladder audio ES descriptor is truncated"));
  Result<std::string_view> dc = audio_descriptor(es->substr(skip), 4);
  // 0x40 is MPEG-4 audio and stream type 5, in the upper six bits, is audio. The 13 fixed bytes
  // required here precede the decoder-specific info.
  if (!dc || dc->size() <= 12 || static_cast<uint8_t>((*dc)[0]) != 0x40 ||
      (static_cast<uint8_t>((*dc)[1]) >> 2) != 5)
    return fail(invalid("VOD ladder common audio is not MPEG-4 AAC"));
  const std::string_view dsi = TRY(audio_descriptor(dc->substr(13), 5));
  return aac_channels(dsi);
}

// Requires each moof to be followed at once by a non-empty mdat, and each mdat to follow a moof.
// Other boxes may stand around a pair but not inside it: styp moof mdat passes, moof mdat mdat
// fails.
Status validate_rendition_fragment(std::string_view bytes) {
  const auto top = TRY(mp4_boxes(bytes, 0, static_cast<int64_t>(bytes.size())));
  bool pair = false;
  for (size_t i = 0; i < top.size(); ++i) {
    if (top[i].typ == "mdat" && (i == 0 || top[i - 1].typ != "moof"))
      return fail(invalid("rendition media payload has no fragment"));
    if (top[i].typ == "moof") {
      if (i + 1 >= top.size() || top[i + 1].typ != "mdat" || body_size(top[i + 1]) <= 0)
        return fail(invalid("rendition fragment has no complete media payload"));
      pair = true;
    }
  }
  if (!pair) return fail(invalid("rendition segment has no media fragment"));
  return ok();
}

Status validate_rendition_init(std::string_view bytes) {
  const auto top = TRY(mp4_boxes(bytes, 0, static_cast<int64_t>(bytes.size())));
  bool ftyp = false, moov = false;
  for (const Mp4Box& b : top) {
    ftyp = ftyp || b.typ == "ftyp";
    moov = moov || b.typ == "moov";
  }
  if (!ftyp || !moov) return fail(invalid("rendition init is missing file type or movie metadata"));
  return ok();
}

// Writes init's length as four big-endian bytes, then both parts: a 700-byte init begins with 00
// 00 02 BC. split_rendition_startup reverses it.
std::string pack_rendition_startup(std::string_view init, std::string_view segment) {
  std::string out;
  out.reserve(4 + init.size() + segment.size());
  put_be32(out, static_cast<uint32_t>(init.size()));
  out += init;
  out += segment;
  return out;
}

std::optional<RenditionStartup> split_rendition_startup(std::string_view bytes) {
  if (bytes.size() <= 4) return std::nullopt;
  const uint64_t l = be32(bytes, 0);
  // Neither part may be empty. Of 10 bytes, 6 follow the length, so a length of 5 leaves a
  // one-byte segment and 6 is refused. The size test above keeps the subtraction from wrapping.
  if (l == 0 || l >= bytes.size() - 4) return std::nullopt;
  return RenditionStartup{bytes.substr(4, l), bytes.substr(4 + l)};
}

Status validate_rendition_startup(std::string_view bytes, bool sound_required) {
  if (bytes.size() < 5) return fail(invalid("rendition startup is truncated"));
  const std::optional<RenditionStartup> parts = split_rendition_startup(bytes);
  if (!parts) return fail(invalid("rendition startup has invalid lengths"));
  TRY(validate_rendition_init(parts->init));
  Result<Fmp4Init> parsed = parse_init(parts->init);
  // A track id of 0 means the init has no such track.
  if (!parsed || parsed->video == 0 || (sound_required && parsed->audio == 0))
    return fail(invalid("rendition startup has incompatible tracks"));
  return validate_rendition_fragment(parts->segment);
}

Status hls_audio_init(std::string_view init, int64_t channels) {
  const int64_t have = TRY(encoded_audio_channels(init));
  if (have != channels) return fail(invalid("HLS audio channel layout differs from contract"));
  return ok();
}

Result<std::string> hls_video_init(std::string_view init, int64_t width, int64_t height) {
  return encoded_video_codec(init, width, height);
}

// Gives the decode time in µs at which the fragment starts, provided its first picture is a sync
// sample that depends on no other. Only the first moof, and the first traf and trun in it, are
// examined.
Result<int64_t> hls_video_boundary(std::string_view init, std::string_view fragment) {
  TRY(validate_rendition_fragment(fragment));
  Result<Fmp4Init> parsed = parse_init(init);
  if (!parsed || parsed->video == 0 || parsed->tracks.size() != 1)
    return fail(invalid(kNoBoundary));
  const auto top = TRY(mp4_boxes(fragment, 0, static_cast<int64_t>(fragment.size())));
  const Mp4Box* moof = nullptr;
  for (const Mp4Box& b : top) {
    if (b.typ == "moof") {
      moof = &b;
      break;
    }
  }
  if (moof == nullptr) return fail(invalid(kNoBoundary));
  std::optional<Mp4Box> traf = child_box(fragment, *moof, "traf");
  if (!traf) return fail(invalid(kNoBoundary));
  std::optional<Mp4Box> tfhd = child_box(fragment, *traf, "tfhd");
  if (!tfhd || body_size(*tfhd) < 8 || be32(fragment, tfhd->body + 4) != parsed->video)
    return fail(invalid(kNoBoundary));
  const uint32_t hf = be32(fragment, tfhd->body) & 0xFFFFFF;
  // Starts as non-sync, so a fragment that states no flags for its first sample is refused.
  uint32_t flags = kSampleNonSync;
  if ((hf & 0x20) != 0) {
    // The default flags come after whichever optional fields are present. With flags 0x38,
    // duration and size come first, so they lie at body + 16.
    int64_t at = tfhd->body + 8;
    if ((hf & 0x01) != 0) at += 8;
    if ((hf & 0x02) != 0) at += 4;
    if ((hf & 0x08) != 0) at += 4;
    if ((hf & 0x10) != 0) at += 4;
    if (at + 4 > tfhd->end) return fail(invalid(kNoBoundary));
    flags = be32(fragment, at);
  }
  std::optional<Mp4Box> trun = child_box(fragment, *traf, "trun");
  if (!trun || body_size(*trun) < 8 || be32(fragment, trun->body + 4) == 0)
    return fail(invalid(kNoBoundary));
  const uint32_t tf = be32(fragment, trun->body) & 0xFFFFFF;
  const int64_t after_offset = trun->body + 8 + ((tf & 0x01) != 0 ? 4 : 0);
  std::optional<int64_t> at;
  // Flags in the trun override the tfhd default. First-sample flags follow the data offset
  // directly; per-sample flags follow the first sample's duration and size. With 0x701 they lie at
  // body + 20.
  if ((tf & 0x04) != 0) {
    at = after_offset;
  } else if ((tf & 0x400) != 0) {
    at = after_offset + ((tf & 0x100) != 0 ? 4 : 0) + ((tf & 0x200) != 0 ? 4 : 0);
  }
  if (at) {
    if (*at + 4 > trun->end) return fail(invalid(kNoBoundary));
    flags = be32(fragment, *at);
  }
  // Bits 24 and 25 say whether the sample depends on others, and 2 means it does not: 0x02000000
  // meets this, 0x01010000 does not.
  if ((flags & kSampleNonSync) != 0 || ((flags >> 24) & 3) != 2) return fail(invalid(kNoBoundary));
  std::optional<Mp4Box> tfdt = child_box(fragment, *traf, "tfdt");
  if (!tfdt || body_size(*tfdt) < 8) return fail(invalid(kNoBoundary));
  uint64_t dt = 0;
  if (byte_at(fragment, tfdt->body) == 1) {
    if (body_size(*tfdt) < 12) return fail(invalid(kNoBoundary));
    dt = be64(fragment, tfdt->body + 4);
  } else {
    dt = be32(fragment, tfdt->body + 4);
  }
  const auto video = parsed->tracks.find(parsed->video);
  const uint32_t timescale = video == parsed->tracks.end() ? 0 : video->second.timescale;
  // The limit is the largest value whose product with 1,000,000 still fits a signed 64-bit
  // integer. A decode time of 180000 at timescale 90000 gives 2000000 µs; fractions are cut off.
  if (timescale == 0 || dt > 9'223'372'036'854ULL) return fail(invalid(kNoBoundary));
  return static_cast<int64_t>(dt * 1'000'000ULL / timescale);
}

}  // namespace vc::playback
