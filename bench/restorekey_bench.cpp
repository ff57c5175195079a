// Restore keys: a reply's verification per key type (client data, the
// challenge, the relying party hash, the signature) and the reading of a
// reply. Goals: ES256 and Ed25519 at most 100 µs, RS256 2048 at most 50 µs,
// a reply read at most 10 µs.
#include <benchmark/benchmark.h>

#include "must.h"
#include "restorekey/restorekey.h"
#include "restorekey/soft_key.h"

namespace {

using vc::restorekey::testing::KeyType;
using vc::restorekey::testing::Reply;
using vc::restorekey::testing::SoftKey;

const std::string kChallenge(32, '\x11');
const std::string kLabel = "0123456789abcdef0123456789abcdef";

Reply reply() {
  Reply r;
  r.challenge = kChallenge;
  r.rp_id = kLabel;
  r.counter = 7;
  return r;
}

void BM_RestoreKeyVerify(benchmark::State& state) {
  const auto type = static_cast<KeyType>(state.range(0));
  SoftKey soft(type);
  const vc::restorekey::Key key =
      vc::bench::must(vc::restorekey::parse_key(soft.der(), soft.algorithm()), "read the key");
  const vc::restorekey::Assertion a =
      vc::bench::must(vc::restorekey::parse_assertion(reply().encode(soft)), "read the assertion");
  const std::string origin = vc::restorekey::testing::android_origin_of();
  for (auto _ : state) {
    auto v = a.verify(key, kChallenge, kLabel, origin);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RestoreKeyVerify)
    ->Arg(static_cast<int>(KeyType::P256))
    ->Arg(static_cast<int>(KeyType::Ed25519))
    ->Arg(static_cast<int>(KeyType::Rsa))
    ->ArgName("type(0=ES256,2=Ed25519,3=RS256)")
    ->Unit(benchmark::kMicrosecond);

void BM_RestoreKeyParseAssertion(benchmark::State& state) {
  SoftKey soft(KeyType::P256);
  const std::string json = reply().encode(soft);
  for (auto _ : state) {
    auto a = vc::restorekey::parse_assertion(json);
    if (!a) state.SkipWithError(a.error().message().c_str());
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_RestoreKeyParseAssertion)->Unit(benchmark::kMicrosecond);

}  // namespace
