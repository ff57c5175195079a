/*
 * Turns the fragment files of one sound run into a flat list of samples, each with its file, byte
 * offset and shifted time. The first sample that add meets fixes one snap for the whole run;
 * first_at then searches the list by time, and drop_files cuts its head off together with the
 * files behind it. Files have to be added in playing order, because the search needs rising times
 * and the dropping needs rising file numbers.
 */
#include "playback/packaging/sound_index.h"

#include <unistd.h>

#include <algorithm>

#include "growing/shared.h"
#include "playback/container/layout.h"

namespace vc::playback {
namespace {

constexpr int64_t kLeadSeconds = 10;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division rounds toward 0, which leaves a negative inexact quotient one too high: -1 / 96
  // gives 0, floored -1.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

int64_t SoundIndex::grid_snap(int64_t t) const {
  if (frame <= 0 || scale != rate) return 0;
  int64_t a = t - kLeadSeconds * scale;
  // Half a frame added before flooring picks the nearest grid point, a tie going up: with frame
  // 1024, a = 102424 gives g = 102400 and s = -24.
  int64_t g = floor_div(a + frame / 2, frame) * frame;
  int64_t s = g - a;
  int64_t ms = scale / 1000;
  return s >= -ms && s <= ms ? s : 0;
}

int64_t SoundIndex::us(int64_t t) const {
  if (scale <= 0) return 0;
  // The product is taken in 128 bits, as t * 1'000'000 can pass the int64_t range before the
  // division.
  return static_cast<int64_t>(static_cast<__int128>(t) * 1'000'000 / scale);
}

size_t SoundIndex::first_at(int64_t t) const {
  auto it = std::lower_bound(samples.begin(), samples.end(), t,
                             [](const SoundSample& s, int64_t v) { return s.dts < v; });
  return static_cast<size_t>(it - samples.begin());
}

Status SoundIndex::add(const std::string& path, const Fmp4Init& init) {
  auto f = TRY(growing::open_shared(path));
  int64_t size = TRY(f.size());
  SegLayout l = TRY(read_layout(f, size, 0));
  l = TRY(std::move(l).patch(init));
  const int file = static_cast<int>(files.size());
  for (size_t i = 0; i < l.boxes.size(); ++i) {
    if (l.boxes[i].typ() != "moof") continue;
    auto frag = l.fragment_at(i);
    if (!frag) return fail(Error::invalid("mp4: moof without its mdat"));
    const std::vector<Span>& payload = l.boxes[i + 1].data;
    auto kids = TRY(mp4_boxes(frag->bytes, frag->moof.body, frag->moof.end));
    for (const auto& traf : kids) {
      if (traf.typ != "traf") continue;
      FragTrack tr = TRY(parse_traf(frag->bytes, traf, frag->moof, frag->mdat));
      if (tr.id != init.audio) continue;
      for (const auto& s : tr.samples) {
        std::vector<Span> at;
        append_spans(at, payload, s.at - frag->mdat.body, s.size);
        // A SoundSample has room for one offset, so its bytes must lie in one piece.
        if (at.size() != 1 || at[0].mem || at[0].n != s.size)
          return fail(Error::invalid("mp4: a sound sample is not where its piece says"));
        if (!snapped) {
          snapped = true;
          snap = grid_snap(s.dts);
        }
        samples.push_back(
            {.dts = s.dts + snap, .dur = s.dur, .size = s.size, .file = file, .off = at[0].off});
        end = s.dts + snap + s.dur;
      }
    }
  }
  files.push_back(path);
  return ok();
}

void SoundIndex::drop_files(int m) {
  for (int i = 0; i < m && i < static_cast<int>(files.size()); ++i) {
    auto& name = files[static_cast<size_t>(i)];
    if (name.empty()) continue;
    (void)::unlink(name.c_str());  // a file already gone needs nothing
    name.clear();
  }
  auto keep = std::find_if(samples.begin(), samples.end(),
                           [&](const SoundSample& s) { return s.file >= m; });
  samples.erase(samples.begin(), keep);
  // Served time minus the lead is source time: at 48 kHz a dts of 528000 is 11 s, so from becomes
  // at least 1'000'000.
  if (!samples.empty()) from = std::max(from, us(samples.front().dts) - kLeadSeconds * 1'000'000);
}

}  // namespace vc::playback
