/*
 * Checks device_from() with sample User-Agents: first that the right system and browser win when a
 * text carries the marks of several, then that the client's own values go first and a missing key
 * is made from the User-Agent.
 */
#include "activity/device.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace vc::activity {
namespace {

constexpr std::string_view kIPad =
    "Mozilla/5.0 (iPad; CPU OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Mobile/15E148 Safari/604.1";
constexpr std::string_view kEdgeWindows =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36 Edg/124.0.0.0";
// Says Linux as well as Android, and Safari as well as Chrome, so it passes only if the tables are
// searched in order.
constexpr std::string_view kChromeAndroid =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Mobile Safari/537.36";
constexpr std::string_view kFirefoxLinux =
    "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0";

TEST(DeviceFrom, ReadsSystemAndBrowserInTheirOrder) {
  struct Case {
    std::string_view ua;
    std::string_view system, browser, name;
  };
  const Case cases[] = {
      {kIPad, "iPad", "Safari", "Safari on iPad"},
      {kEdgeWindows, "Windows", "Edge", "Edge on Windows"},
      {kChromeAndroid, "Android", "Chrome", "Chrome on Android"},
      {kFirefoxLinux, "Linux", "Firefox", "Firefox on Linux"},
      {"Mozilla/5.0 (X11; CrOS x86_64) Chrome/120 Safari/537", "ChromeOS", "Chrome",
       "Chrome on ChromeOS"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_4) OPR/109 Chrome/123", "macOS", "Opera",
       "Opera on macOS"},
      {"curl/8.5.0", "", "curl", "curl"},
      {"Mozilla/5.0 (iPhone) TVApp", "iPhone", "", "iPhone"},
      {"", "", "", "Unknown device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ua));
    // A fixed key and no other values, so all three results come from the User-Agent alone.
    Device d = device_from("k", "", "", "", "", c.ua);
    EXPECT_EQ(d.platform, c.system);
    EXPECT_EQ(d.product, c.browser);
    EXPECT_EQ(d.name, c.name);
  }
}

TEST(DeviceFrom, WhatTheClientSaidWinsAndAMissingKeyComesFromTheUserAgent) {
  // The User-Agent would give Safari and iPad; neither may replace what was sent.
  Device d = device_from("  tv-1 ", " Living room ", " VellumCast TV ", " tvOS ", " 3.0 ", kIPad);
  EXPECT_EQ(d.key, "tv-1");
  EXPECT_EQ(d.name, "Living room");
  EXPECT_EQ(d.product, "VellumCast TV");
  EXPECT_EQ(d.platform, "tvOS");
  EXPECT_EQ(d.version, "3.0");

  // A key of blanks is trimmed to nothing and counts as missing.
  Device a = device_from("  ", "", "", "", "", kFirefoxLinux);
  EXPECT_EQ(a.key, "ua:" + crypto::sha256_hex(kFirefoxLinux).substr(0, 16));
  // Another User-Agent gives another key.
  EXPECT_NE(a.key, device_from("", "", "", "", "", kIPad).key);
}

}  // namespace
}  // namespace vc::activity
