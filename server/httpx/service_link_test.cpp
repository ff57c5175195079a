/*
 * Checks which parts of a link come from the caller and which from the defaults, using a fake
 * clock whose recorded sleeps reveal the default bucket's burst and rate.
 */
#include "httpx/service_link.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace vc::httpx {
namespace {

constexpr ServiceDefaults kDefaults{
    .base_url = "https://api.example/3", .rate = 2, .burst = 3, .timeout = std::chrono::seconds(5)};

TEST(ServiceLink, AnAddressLosesItsTrailingSlashesAndNoneTakesTheDefault) {
  testing::FakeClock clock;
  const struct {
    std::string given;
    std::string want;
  } cases[] = {
      {"", "https://api.example/3"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/v1//", "http://127.0.0.1:8080/v1"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(service_link(c.given, nullptr, nullptr, clock, kDefaults).base_url, c.want);
  }
}

TEST(ServiceLink, GivenPartsAreKeptAndAbsentOnesAreTheServicesOwn) {
  testing::FakeClock clock;
  auto http = std::make_shared<Client>();
  auto bucket = std::make_shared<TokenBucket>(100.0, 100, clock);
  const ServiceLink given = service_link("", http, bucket, clock, kDefaults);
  // Pointer equality, so a copy with the same settings would fail here.
  EXPECT_EQ(given.http, http);
  EXPECT_EQ(given.limiter, bucket);

  const ServiceLink own = service_link("", nullptr, nullptr, clock, kDefaults);
  // Stops the test on a null limiter, which is dereferenced below.
  ASSERT_NE(own.http, nullptr);
  ASSERT_NE(own.limiter, nullptr);
  // The default bucket starts full at the service's burst, then waits at its rate.
  Context ctx;
  // Takes the count from 3 down to 0, which needs no sleep.
  for (int i = 0; i < kDefaults.burst; ++i) ASSERT_TRUE(own.limiter->wait(ctx));
  EXPECT_TRUE(clock.sleeps().empty());
  // One more take leaves the count at -1; at 2 tokens a second that debt lasts 1 / 2 = 0.5 s.
  ASSERT_TRUE(own.limiter->wait(ctx));
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_NEAR(std::chrono::duration<double>(clock.sleeps()[0]).count(), 0.5, 1e-6);
}

}  // namespace
}  // namespace vc::httpx
