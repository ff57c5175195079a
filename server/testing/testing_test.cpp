#include "testing/testing.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

namespace vc::testing {
namespace {

std::string gzip(std::string_view in) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Gunzip, WholeStreamsOfAnySize) {
  std::mt19937 rng(7);
  std::string noisy(3 << 20, '\0');  // past any fixed output buffer
  for (auto& c : noisy) c = static_cast<char>(rng());
  for (const std::string& plain : {std::string(), std::string("hello"), noisy}) {
    SCOPED_TRACE(plain.size());
    auto got = gunzip(gzip(plain));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), plain.size());
    EXPECT_TRUE(*got == plain);
  }
}

TEST(Gunzip, DamagedStreamsAreErrors) {
  const std::string good = gzip(std::string(100000, 'a') + "tail");
  std::string flipped = good;
  flipped[flipped.size() - 6] ^= 0x55;  // inside the CRC trailer
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() / 2)},
      {"no trailer", good.substr(0, good.size() - 4)},
      {"bad checksum", flipped},
      {"not gzip", "plain text, not compressed"},
      {"bytes after the end", good + "x"},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(gunzip(in).has_value());
  }
}

}  // namespace
}  // namespace vc::testing
