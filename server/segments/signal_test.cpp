/*
 * Checks the signal functions with generated input: exact tables for small cases, and slower
 * second implementations for the transform and the match search. reference and reference_match
 * restate the computation in plain form, so a faster fingerprint or longest_match must still agree
 * with them. Random data comes from fixed seeds, so a failing case can be run again. The decoder
 * is driven through shell scripts that stand in for FFmpeg, and one last test needs a real ffmpeg
 * on the PATH.
 */
#include "segments/signal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bit>
#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>
#include <random>
#include <thread>

#include "ffexec/ffexec.h"
#include "testing/testing.h"

namespace vc::segments {
namespace {

// Random words: two at different places are close now and then, never
// often enough to vote for a match.
std::vector<uint32_t> random_words(size_t n, uint32_t seed) {
  // Two such words differ in 16 of 32 bits on average and come within 11 bits about 5.5 % of the
  // time, far below the half that a vote needs.
  std::mt19937 rng(seed);
  std::vector<uint32_t> out(n);
  for (auto& w : out) w = rng();
  return out;
}

// Uniform noise in [-amplitude, amplitude]. The amplitude must fit in 16 bits, together with
// anything a caller adds on top, because the cast would otherwise wrap.
std::vector<int16_t> noise(size_t n, uint32_t seed, int amplitude = 8000) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  std::vector<int16_t> out(n);
  for (auto& s : out) s = static_cast<int16_t>(d(rng));
  return out;
}

// The first frame only gives the energies to compare with, so 2048 samples make a frame but no
// word. The sizes sit on either side of each step: 2391 gives 343 / 172 = 1 word, 2392 gives 344 /
// 172 = 2.
TEST(Fingerprint, WordCountsAndSilence) {
  struct Case {
    size_t samples;
    size_t words;
  };
  const Case cases[] = {{0, 0},    {2047, 0}, {2048, 0}, {2219, 0},
                        {2220, 1}, {2391, 1}, {2392, 2}, {2048 + 172 * 50 + 171, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(fingerprint(noise(c.samples, 1)).size(), c.words);
  }
  // With zero samples the energies are zero, and a bit needs a difference strictly above zero, so
  // the words are 0. A >= in the comparison would set all their bits.
  const auto quiet = fingerprint(std::vector<int16_t>(20'000, 0));
  ASSERT_EQ(quiet.size(), (20'000 - 2048) / 172);
  for (uint32_t w : quiet) EXPECT_EQ(w, 0u);
}

// The ends follow from the frequencies: 300 · 2048 / 5512 = 111.5 is rounded down to 111, and 2000
// · 2048 / 5512 = 743.1 to 743. Strictly rising edges mean that no band is empty.
TEST(Fingerprint, BandEdges) {
  const auto e = band_edges();
  ASSERT_EQ(e.size(), 34u);
  EXPECT_EQ(e[0], 111);
  EXPECT_EQ(e[1], 118);
  EXPECT_EQ(e[32], 702);
  EXPECT_EQ(e[33], 743);
  for (size_t i = 1; i < e.size(); ++i) EXPECT_LT(e[i - 1], e[i]);
}

// The transform as the fingerprint is defined: iterative radix-2 decimation
// in time in double precision, twiddles advanced by multiplication.
void radix2(std::vector<std::complex<double>>& x) {
  // Works in place, and the length must be a power of two.
  const size_t n = x.size();
  // Puts the input in bit-reversed order, which the butterflies below rely on. j counts up with
  // its carry running from the top bit down: for n = 8 it goes 4, 2, 6, 1 … as i goes 1, 2, 3, 4.
  // Swapping only when i < j keeps a pair from being swapped back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  // Joins transforms of len / 2 into transforms of len. The twiddle w starts again at 1 for each
  // block, so its rounding error builds up over at most len / 2 multiplications.
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi / double(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> w = 1;
      for (size_t k = 0; k < len / 2; ++k) {
        const auto u = x[i + k], v = x[i + k + len / 2] * w;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

// The reference words and, per bit, the compared difference and its scale.
struct Reference {
  // words[w] and margin[w] are pushed together; bit l of the word belongs to margin[w][l].
  std::vector<uint32_t> words;
  std::vector<std::array<double, 32>> margin;  // |difference| / sum of |energies|
};

// Writes out the frame, hop and window numbers instead of using the constants, so a changed
// constant shows up as a disagreement. The bin edges do come from band_edges, and the BandEdges
// test checks those.
Reference reference(const std::vector<int16_t>& s) {
  Reference r;
  const auto e = band_edges();
  std::array<double, 33> prev{}, cur{};
  for (size_t st = 0, f = 0; st + 2048 <= s.size(); st += 172, ++f) {
    std::vector<std::complex<double>> x(2048);
    for (size_t i = 0; i < 2048; ++i)
      x[i] = s[st + i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / 2047));
    radix2(x);
    for (size_t l = 0; l < 33; ++l) {
      cur[l] = 0;
      // std::norm is the squared magnitude, not its root, and so matches the energies that
      // fingerprint sums.
      for (int k = e[l]; k < e[l + 1]; ++k) cur[l] += std::norm(x[k]);
    }
    if (f > 0) {
      uint32_t w = 0;
      std::array<double, 32> m{};
      for (size_t l = 0; l < 32; ++l) {
        const double v = (cur[l] - cur[l + 1]) - (prev[l] - prev[l + 1]);
        if (v > 0) w |= 1u << l;
        // The tiny addend keeps 0 / 0 out when the four energies are zero; the margin is then 0.
        m[l] = std::abs(v) / (cur[l] + cur[l + 1] + prev[l] + prev[l + 1] + 1e-300);
      }
      r.words.push_back(w);
      r.margin.push_back(m);
    }
    prev = cur;
  }
  return r;
}

TEST(Fingerprint, AgreesWithTheRadix2Definition) {
  // Noise with a few tones over it: 10 s.
  auto s = noise(55'120, 7, 3000);
  // Both tones lie within the 300 to 2000 Hz bands. The peak is at most 3000 + 6000 + 4000 =
  // 13000, so the cast back to 16 bits cannot overflow.
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<int16_t>(s[i] + 6000 * std::sin(2 * std::numbers::pi * 440 * i / 5512.0) +
                                4000 * std::sin(2 * std::numbers::pi * 1250 * i / 5512.0));
  const auto got = fingerprint(s);
  const Reference want = reference(s);
  ASSERT_EQ(got.size(), want.words.size());
  int differing = 0;
  for (size_t w = 0; w < got.size(); ++w) {
    const uint32_t diff = got[w] ^ want.words[w];
    for (int l = 0; l < 32; ++l) {
      // Shifts bind tighter than &, so this tests bit l of diff.
      if (!(diff >> l & 1)) continue;
      ++differing;
      // Single precision may only flip a comparison that sits on its edge.
      EXPECT_LT(want.margin[w][l], 1e-4) << "word " << w << " bit " << l;
    }
  }
  // The number of differing bits is reported but not limited; the test judges them by their margin
  // alone.
  RecordProperty("differing_bits", differing);
  std::cout << "fingerprint: " << differing << " of " << got.size() * 32
            << " bits differ from the radix-2 definition\n";
}

TEST(Fingerprint, ThreadsDoNotShareScratch) {
  const auto s = noise(60'000, 3);
  const auto want = fingerprint(s);
  std::vector<std::vector<uint32_t>> got(4);
  {
    // The jthreads join when this scope closes, so got is complete before it is read. got has its
    // final size beforehand, and each thread writes only its own element, so the references stay
    // valid without a lock.
    std::vector<std::jthread> threads;
    for (auto& g : got) threads.emplace_back([&g, &s] { g = fingerprint(s); });
  }
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// Blocks of 275 samples, loud or quiet as the pattern says.
std::vector<int16_t> blocks(const std::string& pattern) {
  // The samples alternate in sign, so the RMS of a block equals their size. Quiet is 100, just
  // under the level of 32768 · 10^-2.5 ≈ 103.6; any letter but q gives 5000.
  std::vector<int16_t> out;
  for (char c : pattern)
    for (size_t i = 0; i < kSilenceBlock; ++i)
      out.push_back(c == 'q' ? int16_t(i % 2 ? 100 : -100) : int16_t(i % 2 ? 5000 : -5000));
  return out;
}

// A run is reported once, when its seventh block is reached, but with the time of its first block.
// Block 3 starts at 3 · 275 · 1000 / 5512 = 149.7, rounded to 150 ms. Block 8 gives 399 and not
// 400, which shows that blocks are not counted as 50 ms.
TEST(Silences, RunsOfSevenBlocksOrMore) {
  struct Case {
    const char* name;
    std::string pattern;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"seven from block 3", "LLL" + std::string(7, 'q') + "LL", {150}},
      {"six", "LLL" + std::string(6, 'q') + "LL", {}},
      {"twenty, once", "L" + std::string(20, 'q') + "L", {50}},
      {"two runs", std::string(7, 'q') + "L" + std::string(8, 'q'), {0, 399}},
      {"a partial last block is ignored", "LL" + std::string(6, 'q'), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = blocks(c.pattern);
    // 200 more zeros after six quiet blocks fall short of a seventh block of 275, so they must not
    // complete the run.
    if (std::string(c.name).starts_with("a partial")) s.resize(s.size() + 200, 0);
    EXPECT_EQ(silences(s), c.want);
  }
}

// The noise ends 25 samples into block 6013, which is enough to keep that block loud. The silence
// therefore starts at block 6014, or 300045 ms, inside the 50 ms allowed. Taking blocks as 50 ms
// would give 300700.
TEST(Silences, ASilenceTenMinutesInIsPlacedWhereItIs) {
  // Loud to 300.0 s, then a second of digital silence.
  std::vector<int16_t> s = noise(300 * kSampleRate, 5);
  s.resize(s.size() + kSampleRate, 0);
  const auto got = silences(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(static_cast<double>(got[0]), 300'000.0, 50.0);
}

TEST(LongestMatch, Table) {
  const auto base = random_words(1000, 1);
  // Takes the words by value, so base stays as it was for the other cases.
  auto flip = [](std::vector<uint32_t> v, size_t from, size_t to, uint32_t mask) {
    for (size_t i = from; i < to; ++i) v[i] ^= mask;
    return v;
  };
  const std::vector<uint32_t> none;
  struct Case {
    const char* name;
    std::vector<uint32_t> a, b;
    size_t minimum;
    std::optional<Match> want;
  };
  // The gap cases sit on the limit. A vote needs 33 close pairs among 65, so with far pairs from
  // 400 on the last vote is at 399. With 112 far pairs, place 511 is 112 away, which is not over
  // the limit, and place 512 votes again. With 113, place 512 has no vote and is 113 away, so the
  // run closes there.
  const Case cases[] = {
      {"identical", base, base, 480, Match{0, 1000, 0, 1000, 1000}},
      {"exactly the minimum",
       {base.begin(), base.begin() + 480},
       {base.begin(), base.begin() + 480},
       480,
       Match{0, 480, 0, 480, 480}},
      {"one word short",
       {base.begin(), base.begin() + 479},
       {base.begin(), base.begin() + 479},
       480,
       std::nullopt},
      {"11 bits apart are close", base, flip(base, 0, 1000, 0x7ff), 480,
       Match{0, 1000, 0, 1000, 1000}},
      {"12 bits apart are not", base, flip(base, 0, 1000, 0xfff), 480, std::nullopt},
      // Flipping every bit makes a pair far: 112 far pairs keep one run.
      {"a gap of 112", base, flip(base, 400, 512, ~0u), 300, Match{0, 1000, 0, 1000, 888}},
      // 113 split it, and the longer second run wins.
      {"a gap of 113", base, flip(base, 400, 513, ~0u), 300, Match{513, 1000, 513, 1000, 487}},
      {"empty a", none, base, 1, std::nullopt},
      {"empty b", base, none, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(longest_match(c.a, c.b, c.minimum), c.want);
  }
}

TEST(LongestMatch, FindsTheOffsetAndKeepsTheEarlierOfEqualRuns) {
  const auto words = random_words(1200, 2);
  // b: 100 words of its own, 100 far from a's first hundred (every bit
  // flipped), then a's words 100 … 700; so a[i] faces b[i + 100].
  std::vector<uint32_t> a(words.begin(), words.begin() + 1000);
  // The flipped words differ from a's in all 32 bits, so at offset 100 the stretch cannot begin
  // before a[100], and its start is known exactly.
  std::vector<uint32_t> b(words.begin() + 1000, words.begin() + 1100);
  for (size_t i = 0; i < 100; ++i) b.push_back(~a[i]);
  b.insert(b.end(), a.begin() + 100, a.begin() + 700);
  auto m = longest_match(a, b, 480);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Match{100, 700, 200, 800, 600}));

  // Two runs of 500 at one offset, split by 200 far pairs: the earlier.
  std::vector<uint32_t> c(words.begin(), words.begin() + 1200);
  // 200 far pairs exceed the gap of 112, so they leave runs [0, 500) and [700, 1200) of equal
  // length.
  for (size_t i = 500; i < 700; ++i) c[i] = ~c[i];
  m = longest_match(std::vector<uint32_t>(words.begin(), words.begin() + 1200), c, 480);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Match{0, 500, 0, 500, 500}));
}

// The comparison as defined: offsets in increasing order, each skipped
// when the best so far is at least as long as its overlap.
std::optional<Match> reference_match(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b,
                                     int64_t m) {
  std::optional<Match> best;
  const int64_t la = a.size(), lb = b.size();
  auto close = [&](int64_t i, int64_t j) { return std::popcount(a[i] ^ b[j]) < 12; };
  for (int64_t d = 1 - la; d <= lb - 1; ++d) {
    const int64_t c = std::max<int64_t>(0, -d), n = std::min(lb - d, la) - c;
    // Offsets rise, so demanding a strictly longer stretch here and in eval is enough to keep the
    // lowest offset on a tie. longest_match tries long overlaps first and has to compare offsets
    // explicitly.
    if (n < m || (best && int64_t(best->len()) >= n)) continue;
    // p[k] counts the close pairs among the first k, so the count of any window is one
    // subtraction.
    std::vector<int64_t> p(n + 1);
    for (int64_t k = 0; k < n; ++k) p[k + 1] = p[k] + close(c + k, c + k + d);
    if (2 * p[n] < m) continue;
    auto eval = [&](int64_t s, int64_t e) {
      while (s < e && !close(c + s, c + s + d)) ++s;
      while (e > s && !close(c + e, c + e + d)) --e;
      if (e - s + 1 < m || (best && e - s + 1 <= int64_t(best->len()))) return;
      best = Match{size_t(c + s), size_t(c + e + 1), size_t(c + s + d), size_t(c + e + 1 + d),
                   size_t(p[e + 1] - p[s])};
    };
    bool open = false;
    int64_t rs = 0, lv = 0;
    // Walks every place of an offset that passes the count above, without the shortcut of
    // may_vote. An offset that may_vote wrongly passed over would therefore show up as a
    // difference.
    for (int64_t k = 0; k < n; ++k) {
      const int64_t lo = std::max<int64_t>(0, k - 32), hi = std::min(k + 33, n);
      if (2 * (p[hi] - p[lo]) >= hi - lo) {
        if (!open) rs = k;
        open = true;
        lv = k;
      } else if (open && k - lv > 112) {
        eval(rs, lv);
        open = false;
      }
    }
    // A run that reaches the end of the overlap has no gap after it to close it, so it is
    // evaluated here.
    if (open) eval(rs, lv);
  }
  return best;
}

// Words with few bits set: about half of all pairs are close, so votes
// open and close all along every offset, not only where a stretch was
// planted.
std::vector<uint32_t> sparse_words(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> out(n);
  // A bit is set with probability 1/4, so two words differ in 32 · 3/8 = 12 bits on average, right
  // beside the limit of 11.
  for (auto& w : out) w = rng() & rng();
  return out;
}

TEST(LongestMatch, AgreesWithTheDefinedOrder) {
  std::mt19937 rng(11);
  int found = 0;
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    // The first 40 trials use random words and the last 20 use sparse ones.
    const bool sparse = trial >= 40;
    auto words = sparse ? sparse_words : random_words;
    auto a = words(600 + rng() % 600, rng());
    auto b = words(600 + rng() % 600, rng());
    // Planted stretches, often of equal length, at several offsets.
    const int planted = 1 + rng() % 3;
    for (int k = 0; k < planted; ++k) {
      // 60 or 80 words, both above the minimum of 50. Having only two lengths makes ties common,
      // which tests the order of preference.
      const size_t len = 60 + (rng() % 2) * 20;
      const size_t ia = rng() % (a.size() - len), ib = rng() % (b.size() - len);
      // About a quarter of the planted words get 6 flipped bits, which is still within the 11 that
      // count as close.
      for (size_t i = 0; i < len; ++i) b[ib + i] = a[ia + i] ^ (rng() % 4 == 0 ? 0x3fu : 0u);
    }
    // Short bursts, each barely dense enough to vote, a little apart: the
    // match they make exists only through the votes of a few places.
    if (trial % 3 == 0) {
      // Three bursts of 36 with gaps of 75 span 258 words, so 350 leaves room for them.
      const size_t ia = rng() % (a.size() - 350), ib = rng() % (b.size() - 350);
      for (size_t at = 0, left = 2 + rng() % 2; left > 0; --left) {
        // A burst of 33 to 36 words is shorter than the minimum of 50 but holds the 33 close pairs
        // a vote needs. The 66 to 75 words between bursts stay under the gap of 112, so the bursts
        // join: two of 33 with 66 between them make a stretch of 132.
        const size_t len = 33 + rng() % 4;
        for (size_t i = 0; i < len; ++i) b[ib + at + i] = a[ia + at + i];
        at += len + 66 + rng() % 10;
      }
    }
    const auto got = longest_match(a, b, 50);
    EXPECT_EQ(got, reference_match(a, b, 50));
    found += got.has_value();
  }
  // Keeps the test from passing merely because both sides found nothing.
  EXPECT_GT(found, 50);
}

// Frame 0 has its centre at 1024 samples, 1024 · 1000 / 5512 = 185.8 ms, and a hop adds 31.2 ms.
// Frame 1000 lies at 31390.4, which shows that the hop is not rounded before it is multiplied.
TEST(FrameTime, Centres) {
  EXPECT_EQ(frame_time(0), 186);
  EXPECT_EQ(frame_time(1), 217);
  EXPECT_EQ(frame_time(1000), 31390);
}

// Compares the whole list because FFmpeg applies an option to the input or output that follows it,
// so order matters as much as content. Milliseconds become seconds with three decimals.
TEST(Decoder, Arguments) {
  EXPECT_EQ(Decoder::pcm_args("/tv/a.mkv", 2, 12'345, 600'000),
            (std::vector<std::string>{"-nostdin",
                                      "-hide_banner",
                                      "-loglevel",
                                      "error",
                                      "-ss",
                                      "12.345",
                                      "-protocol_whitelist",
                                      "file",
                                      "-i",
                                      "/tv/a.mkv",
                                      "-t",
                                      "600.000",
                                      "-map",
                                      "0:2",
                                      "-vn",
                                      "-sn",
                                      "-ac",
                                      "1",
                                      "-ar",
                                      "5512",
                                      "-f",
                                      "s16le",
                                      "-"}));
}

TEST(Decoder, SamplesOfRawOutput) {
  // The explicit length is needed because the text holds zero bytes, which would otherwise end it.
  // The pair 00 80 is 0x8000 with its low byte first, that is -32768.
  const std::string bytes{"\x01\x00\xff\xff\x00\x80\x07", 7};  // an odd last byte
  EXPECT_EQ(samples_of(bytes), (std::vector<int16_t>{1, -1, -32768}));
}

// Gives a test a directory for executable shell scripts that play the part of FFmpeg, so that exit
// status, error text and output can be chosen.
class FakeFfmpeg : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  testing::TempDir dir_;
  Context ctx_;
};

// Whether FFmpeg ran on the file is told by status and error text together: the second and third
// scripts both exit with 1, and only the text sets them apart. The third also prints an empty line
// and an indent first, which must not appear in the message.
TEST_F(FakeFfmpeg, TheTwoErrorForms) {
  struct Case {
    const char* name;
    std::string bin;
    bool could_not_run;
    std::string message;
  };
  const Case cases[] = {
      {"not found by the shell", script("a", "echo 'sh: exec: nope' >&2\nexit 127"), true,
       "decode audio: could not run ffmpeg: exit status 127: sh: exec: nope"},
      {"out of descriptors", script("b", "echo 'Too many open files' >&2\nexit 1"), true,
       "decode audio: could not run ffmpeg: exit status 1: Too many open files"},
      {"failed on the file", script("c", "printf '\\n  Invalid data found\\nmore\\n' >&2\nexit 1"),
       false, "decode audio: exit status 1: Invalid data found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The media path need not exist, since the scripts ignore their arguments.
    auto got = Decoder{.ffmpeg = c.bin}.pcm(ctx_, "/tv/a.mkv", 1, 0, 1000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().is(kCouldNotRunFfmpeg), c.could_not_run);
    EXPECT_EQ(got.error().message(), c.message);
  }
  // There is no program at this path at all, unlike the scripts above, which start and then fail.
  // Only the kind of error is checked, not its wording.
  auto missing = Decoder{.ffmpeg = dir_.file("no-such-ffmpeg")}.pcm(ctx_, "/a.mkv", 1, 0, 1000);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kCouldNotRunFfmpeg)) << missing.error().message();
}

TEST_F(FakeFfmpeg, OutputIsReadAsSamples) {
  // The doubled backslashes leave the octal escapes for the shell's printf, which writes five
  // bytes: two samples and an odd byte that is dropped.
  auto got = Decoder{.ffmpeg = script("ok", "printf '\\001\\000\\002\\000\\003'")}.pcm(
      ctx_, "/tv/a.mkv", 1, 0, 1000);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<int16_t>{1, 2}));
}

TEST_F(FakeFfmpeg, DecodesAWindowOfARealFile) {
  const std::string file = dir_.file("tone.mka");
  // Makes ten seconds of a 440 Hz tone, so the window from 2 s to 5 s lies well inside the file.
  auto made = ffexec::command(ctx_, "ffmpeg",
                              ffexec::ffmpeg_args({"-f", "lavfi", "-i", "sine=f=440:d=10", "-c:a",
                                                   "pcm_s16le", "-y", file}))
                  ->run();
  ASSERT_TRUE(made) << made.error().message();
  auto got = Decoder{}.pcm(ctx_, file, 0, 2000, 3000);
  ASSERT_TRUE(got) << got.error().message();
  // Three seconds are 16536 samples; the 40 allowed either way are about 7 ms.
  EXPECT_NEAR(static_cast<double>(got->size()), 3 * 5512.0, 40);
  // A steady tone has no quiet run, so this also fails if the decoder returns the right number of
  // samples but they are all zero.
  EXPECT_TRUE(silences(*got).empty());
}

}  // namespace
}  // namespace vc::segments
