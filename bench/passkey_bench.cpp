// Passkeys: a sign-in reply's whole check per algorithm (parse, client
// data, authenticator data, signature), a registration reply's parse, a
// ceremony stored while 4,000 are pending, and the cached answer of whether
// a site has passkeys (asked on every sign-in status). Goals: ES256 and
// Ed25519 at most 150 µs, RS256 at most 50 µs, a registration at most
// 30 µs, a put at most 50 µs, a cached site answer at most 1 µs.
#include <benchmark/benchmark.h>

#include "auth/ceremonies.h"
#include "auth/passkeys.h"
#include "auth/service.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "must.h"
#include "passkey/relying_party.h"
#include "passkey/soft_authenticator.h"
#include "testing/testing.h"

namespace {

using namespace std::chrono_literals;
using vc::passkey::testing::SoftAuthenticator;

// Begin and finish are both given this fixed time, so no session ages between them, however long
// the benchmark runs.
const vc::Time kNow = vc::Time::from_unix(1'800'000'000);
const vc::passkey::Site kSite{.id = "media.example.org", .origin = "https://media.example.org"};

// The pairing and the signing happen once, before the loop. Each pass then checks the same reply
// against the same session, which the caller holds, so only the server's side of a sign-in is
// timed.
void BM_PasskeySignInCheck(benchmark::State& state) {
  const int64_t alg = state.range(0);
  SoftAuthenticator auth(alg);
  vc::passkey::Account acct{.handle = std::string(32, 'h'), .name = "ann", .credentials = {}};
  auto add = vc::bench::must(vc::passkey::begin_add(kSite, acct, kNow), "begin the pairing");
  auto made = vc::bench::must(
      vc::passkey::finish_add(kSite, add.session,
                              auth.encode(auth.registration(kSite, add.session)), kNow),
      "finish the pairing");
  // The lookup below answers with this account, so the new public key must be in it before the
  // first check.
  acct.credentials.push_back({.id = made.credential_id, .public_key = made.public_key});
  auto in = vc::bench::must(vc::passkey::begin_sign_in(kSite, kNow), "begin the sign-in");
  const std::string reply = auth.encode(auth.assertion(kSite, in.session, acct.handle));
  // Both arguments are ignored, as there is one account. It is returned by value, so a small copy
  // is part of each measured check.
  auto lookup = [&](std::string_view, std::string_view) -> vc::Result<vc::passkey::Account> {
    return acct;
  };
  for (auto _ : state) {
    auto got = vc::passkey::finish_sign_in(kSite, in.session, reply, lookup, kNow);
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  }
}
// The argument goes to SoftAuthenticator as its algorithm, and ArgName puts it in the case's name,
// as in alg:-7.
BENCHMARK(BM_PasskeySignInCheck)
    ->ArgName("alg")
    ->Arg(-7)
    ->Arg(-35)
    ->Arg(-36)
    ->Arg(-257)
    ->Arg(-37)
    ->Arg(-8)
    ->Unit(benchmark::kMicrosecond);

// One registration is made up front and finished again in each pass. The account is not changed by
// the result, so all passes do the same work.
void BM_PasskeyRegistrationParse(benchmark::State& state) {
  SoftAuthenticator auth(-7);
  vc::passkey::Account acct{.handle = std::string(32, 'h'), .name = "ann", .credentials = {}};
  auto add = vc::bench::must(vc::passkey::begin_add(kSite, acct, kNow), "begin the pairing");
  const std::string reply = auth.encode(auth.registration(kSite, add.session));
  for (auto _ : state) {
    auto got = vc::passkey::finish_add(kSite, add.session, reply, kNow);
    if (!got) state.SkipWithError(got.error().message().c_str());
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_PasskeyRegistrationParse)->Unit(benchmark::kMicrosecond);

void BM_PutCeremonyAt4000Pending(benchmark::State& state) {
  vc::testing::FakeClock clock;
  vc::auth::CeremonyStore store(clock);
  // Each step puts one ceremony of the default kind and one of kind Add, so both kinds have had
  // kPerClass puts before the clock runs. The differing sign_in_id values keep each Add under a
  // sign-in of its own.
  for (size_t i = 0; i < vc::auth::CeremonyStore::kPerClass; ++i) {
    (void)store.put({.site = kSite});
    (void)store.put({.kind = vc::auth::CeremonyKind::Add,
                     .site = kSite,
                     .user_id = 1,
                     .sign_in_id = "s" + std::to_string(i)});
  }
  for (auto _ : state) {
    auto token = store.put({.site = kSite});
    benchmark::DoNotOptimize(token);
  }
  // Read after the timed puts, so the counter shows how many the store really holds at the end.
  state.counters["pending"] = static_cast<double>(store.size());
}
BENCHMARK(BM_PutCeremonyAt4000Pending)->Unit(benchmark::kMicrosecond);

void BM_SiteHasPasskeysCached(benchmark::State& state) {
  vc::testing::TempDir dir;
  const vc::Context ctx;
  auto pool =
      vc::bench::must(vc::db::open_busy(dir.file("vellumcast.db"), 5s), "open the database");
  if (!vc::db::migrate(ctx, *pool)) state.SkipWithError("migrate");
  vc::db::Queries q(*pool);
  // Nothing here moves this clock, so no time passes for the service and the passkeys during the
  // run. The one call before the loop fetches the answer that the timed calls repeat.
  vc::testing::FakeClock clock;
  vc::auth::Service service(q, clock, {});
  vc::auth::Passkeys passkeys(service, q, clock, false);
  (void)passkeys.site_has_passkeys(ctx, "media.example.org");
  for (auto _ : state)
    benchmark::DoNotOptimize(passkeys.site_has_passkeys(ctx, "media.example.org"));
}
BENCHMARK(BM_SiteHasPasskeysCached)->Unit(benchmark::kNanosecond);

}  // namespace
