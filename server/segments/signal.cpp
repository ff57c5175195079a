#include "segments/signal.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "base/text.h"
#include "ffexec/ffexec.h"

namespace vc::segments {
namespace {

constexpr auto kDecodeLimit = std::chrono::seconds(300);
constexpr size_t kBands = 33;
constexpr size_t kBins = kFrameSize / 2 + 1;

struct Tables {
  std::array<float, kFrameSize> window;
  std::array<int, kBands + 1> edges;
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t;
    for (size_t i = 0; i < kFrameSize; ++i)
      t.window[i] = static_cast<float>(
          0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / 2047.0));
    for (size_t i = 0; i <= kBands; ++i)
      t.edges[i] = static_cast<int>(std::lround(
          300.0 * std::pow(6.666666666666667, static_cast<double>(i) / 33.0) * 2048.0 / 5512.0));
    return t;
  }();
  return t;
}

// The band energies (sums of squared magnitudes) of one transformed frame.
void band_energies(const kiss_fft_cpx* bins, std::array<double, kBands>& out) {
  const auto& e = tables().edges;
  for (size_t l = 0; l < kBands; ++l) {
    double sum = 0;
    for (int k = e[l]; k < e[l + 1]; ++k) {
      const double re = bins[k].r, im = bins[k].i;
      sum += re * re + im * im;
    }
    out[l] = sum;
  }
}

}  // namespace

std::vector<std::string> Decoder::pcm_args(const std::string& path, int64_t stream_index,
                                           int64_t start_ms, int64_t length_ms) {
  // The seek stands before the input so that FFmpeg seeks in it; only
  // plain files are read, so a file that is a playlist cannot lead FFmpeg
  // to others.
  return ffexec::ffmpeg_args({"-ss", ffexec::seconds(start_ms), "-protocol_whitelist", "file", "-i",
                              path, "-t", ffexec::seconds(length_ms), "-map",
                              fmt::format("0:{}", stream_index), "-vn", "-sn", "-ac", "1", "-ar",
                              "5512", "-f", "s16le", "-"});
}

Result<std::vector<int16_t>> Decoder::pcm(const Context& ctx, const std::string& path,
                                          int64_t stream_index, int64_t start_ms,
                                          int64_t length_ms) const {
  CancelSource run(ctx, kDecodeLimit);
  auto cmd = ffexec::command(run.context(), ffmpeg.empty() ? "ffmpeg" : ffmpeg,
                             pcm_args(path, stream_index, start_ms, length_ms));
  cmd->low_priority = nice;
  ffexec::Captured got = cmd->output();
  if (got.status) return samples_of(got.out);

  Error err = std::move(got.status).error();
  const std::string tail = cmd->tail().string();
  const std::string line = ffexec::first_line(tail);
  // An exit is told by its status alone; the line says the rest.
  const auto* exit = err.as<ffexec::ExitError>();
  const std::string cause = exit ? exit->err.text() : err.message();
  const std::string rest = line.empty() ? "" : ": " + line;
  if (!run.context().done() && !ffexec::ran_on_file(err, tail))
    return fail(
        Error(kCouldNotRunFfmpeg)
            .with_message(fmt::format("decode audio: could not run ffmpeg: {}{}", cause, rest)));
  return fail(std::move(err).with_message(fmt::format("decode audio: {}{}", cause, rest)));
}

std::vector<int16_t> samples_of(std::string_view bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto lo = static_cast<uint8_t>(bytes[2 * i]);
    const auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    out[i] = static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
  }
  return out;
}

std::span<const int> band_edges() {
  return tables().edges;
}

std::vector<uint32_t> fingerprint(std::span<const int16_t> samples) {
  std::vector<uint32_t> words;
  if (samples.size() < kFrameSize + kHop) return words;
  words.reserve((samples.size() - kFrameSize) / kHop);
  const Tables& t = tables();

  // KissFFT's real transform keeps its scratch space inside its state, so
  // a state shared between threads would mix their frames: each call lays
  // out its own in memory of the call.
  size_t state_size = 0;
  kiss_fftr_alloc(static_cast<int>(kFrameSize), 0, nullptr, &state_size);
  std::vector<std::byte> state_mem(state_size);
  kiss_fftr_cfg cfg =
      kiss_fftr_alloc(static_cast<int>(kFrameSize), 0, state_mem.data(), &state_size);

  std::array<float, kFrameSize> frame;
  std::array<kiss_fft_cpx, kBins> bins;
  std::array<double, kBands> prev{}, cur{};
  for (size_t s = 0, f = 0; s + kFrameSize <= samples.size(); s += kHop, ++f) {
    for (size_t i = 0; i < kFrameSize; ++i)
      frame[i] = static_cast<float>(samples[s + i]) * t.window[i];
    kiss_fftr(cfg, frame.data(), bins.data());
    band_energies(bins.data(), cur);
    if (f > 0) {
      uint32_t w = 0;
      for (size_t l = 0; l < 32; ++l)
        if ((cur[l] - cur[l + 1]) - (prev[l] - prev[l + 1]) > 0) w |= uint32_t{1} << l;
      words.push_back(w);
    }
    prev = cur;
  }
  return words;
}

std::vector<int64_t> silences(std::span<const int16_t> samples) {
  // −50 dB of full scale.
  static const double kLevel = 32768.0 * std::pow(10.0, -2.5);
  std::vector<int64_t> out;
  int64_t run = 0, first = 0;
  const size_t blocks = samples.size() / kSilenceBlock;
  for (size_t b = 0; b < blocks; ++b) {
    double sum = 0;
    for (size_t i = 0; i < kSilenceBlock; ++i) {
      const double x = samples[b * kSilenceBlock + i];
      sum += x * x;
    }
    if (std::sqrt(sum / kSilenceBlock) >= kLevel) {
      run = 0;
      continue;
    }
    if (run++ == 0) first = static_cast<int64_t>(b);
    // A block is 275/5512 s, a little under 50 ms: counting it as 50 would
    // put a silence ten minutes in more than a second late.
    if (run == kSilenceRun)
      out.push_back((first * static_cast<int64_t>(kSilenceBlock) * 1000 + kSampleRate / 2) /
                    kSampleRate);
  }
  return out;
}

namespace {

// The close pairs among the first k of an alignment, P(0) = 0 … P(n): the
// one running count of longest_match, kept for every offset. Built for the
// machine's popcount instruction where it has one.
__attribute__((target_clones("popcnt", "default"))) void count_close(const uint32_t* a,
                                                                     const uint32_t* b, int64_t n,
                                                                     int32_t* p) {
  p[0] = 0;
  for (int64_t k = 0; k < n; ++k)
    p[k + 1] = p[k] + (std::popcount(a[k] ^ b[k]) <= kMaxCloseBits ? 1 : 0);
}

// Whether any place of an alignment of n pairs can vote: half or more of
// the pairs within reach on either side close. Inside, a vote's 2·reach + 1
// pairs lie within two consecutive blocks of 2·reach, which then hold
// reach + 1 close pairs or more; the places at each end, whose windows are
// cut short, are tried as they are. Most offsets of unrelated sound hold
// no such blocks and are passed over without the walk place by place.
bool may_vote(const int32_t* p, int64_t n, int64_t reach) {
  auto votes = [&](int64_t k) {
    const int64_t lo = std::max<int64_t>(0, k - reach), hi = std::min(k + reach + 1, n);
    return 2 * static_cast<int64_t>(p[hi] - p[lo]) >= hi - lo;
  };
  const int64_t edge = std::min(n, reach);
  for (int64_t k = 0; k < edge; ++k)
    if (votes(k)) return true;
  for (int64_t k = std::max(edge, n - reach); k < n; ++k)
    if (votes(k)) return true;
  const int64_t block = 2 * reach;
  for (int64_t s = 0; s < n; s += block) {
    const int64_t e = std::min(n, s + 2 * block);
    if (p[e] - p[s] >= reach + 1) return true;
    if (e == n) break;
  }
  return false;
}

}  // namespace

std::optional<Match> longest_match(std::span<const uint32_t> a, std::span<const uint32_t> b,
                                   size_t minimum) {
  std::optional<Match> best;
  int64_t best_offset = 0;
  if (a.empty() || b.empty()) return best;
  const auto la = static_cast<int64_t>(a.size()), lb = static_cast<int64_t>(b.size());
  const auto m = static_cast<int64_t>(minimum);
  constexpr int64_t kReach = 32, kGap = 112;
  auto overlap = [&](int64_t d) { return std::min(lb - d, la) - std::max<int64_t>(0, -d); };

  // The answer is the longest stretch, then the lowest offset, then the
  // earliest stretch of that offset; whatever order the offsets are tried
  // in, comparing that way gives it. Trying the longest overlaps first lets
  // a long match rule out every offset too short to beat it.
  std::vector<int64_t> offsets;
  offsets.reserve(static_cast<size_t>(la + lb - 1));
  for (int64_t d = 1 - la; d <= lb - 1; ++d)
    if (overlap(d) >= m) offsets.push_back(d);
  std::stable_sort(offsets.begin(), offsets.end(),
                   [&](int64_t x, int64_t y) { return overlap(x) > overlap(y); });

  std::vector<int32_t> p(static_cast<size_t>(std::min(la, lb)) + 1);
  auto close = [&](int64_t i, int64_t j) {
    return std::popcount(a[static_cast<size_t>(i)] ^ b[static_cast<size_t>(j)]) <= kMaxCloseBits;
  };
  for (int64_t d : offsets) {
    const int64_t c = std::max<int64_t>(0, -d);
    const int64_t n = overlap(d);
    if (best) {
      const auto have = static_cast<int64_t>(best->len());
      if (n < have) break;  // every later offset is as short or shorter
      if (n == have && d > best_offset) continue;
    }
    count_close(a.data() + c, b.data() + c + d, n, p.data());
    if (2 * static_cast<int64_t>(p[static_cast<size_t>(n)]) < m) continue;
    if (!may_vote(p.data(), n, kReach)) continue;

    auto evaluate = [&](int64_t start, int64_t end) {
      while (start < end && !close(c + start, c + start + d)) ++start;
      while (end > start && !close(c + end, c + end + d)) --end;
      const int64_t len = end - start + 1;
      if (len < m) return;
      if (best) {
        const auto have = static_cast<int64_t>(best->len());
        if (len < have || (len == have && d >= best_offset)) return;
      }
      Match found;
      found.a_start = static_cast<size_t>(c + start);
      found.a_end = static_cast<size_t>(c + end + 1);
      found.b_start = static_cast<size_t>(c + start + d);
      found.b_end = static_cast<size_t>(c + end + 1 + d);
      found.hits =
          static_cast<size_t>(p[static_cast<size_t>(end + 1)] - p[static_cast<size_t>(start)]);
      best = found;
      best_offset = d;
    };
    bool open = false;
    int64_t run_start = 0, last_vote = 0;
    for (int64_t k = 0; k < n; ++k) {
      const int64_t lo = std::max<int64_t>(0, k - kReach);
      const int64_t hi = std::min(k + kReach + 1, n);
      if (2 * static_cast<int64_t>(p[static_cast<size_t>(hi)] - p[static_cast<size_t>(lo)]) >=
          hi - lo) {
        if (!open) run_start = k;
        open = true;
        last_vote = k;
      } else if (open && k - last_vote > kGap) {
        evaluate(run_start, last_vote);
        open = false;
      }
    }
    if (open) evaluate(run_start, last_vote);
  }
  return best;
}

int64_t frame_time(int64_t frame) {
  return std::llround(static_cast<double>(frame) * 31.20464441219158 + 185.7764876632801);
}

}  // namespace vc::segments
