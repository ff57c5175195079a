#include "auth/account_input.h"

#include <gtest/gtest.h>

#include <string>

namespace vc::auth {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AccountName, IsTrimmedAndCountedInCodePoints) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"plain", "Ann", "Ann"},
      {"ASCII space around", "  Ann \t\n", "Ann"},
      {"inner space kept", " Ann Lee ", "Ann Lee"},
      {"Unicode space around", "\u00a0\u3000Ann\u2003", "Ann"},
      {"64 ASCII", repeat("a", 64), repeat("a", 64)},
      {"64 three-byte code points (192 bytes)", repeat("\u4e2d", 64), repeat("\u4e2d", 64)},
      {"64 four-byte code points", repeat("\U0001F600", 64), repeat("\U0001F600", 64)},
      {"64 after trimming", "  " + repeat("b", 64) + "  ", repeat("b", 64)},
      {"65 ASCII", repeat("a", 65), ""},
      {"65 two-byte code points", repeat("\u00e9", 65), ""},
      {"empty", "", ""},
      {"only white space", " \t\u00a0\u3000 ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = account_name(c.raw);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().kind(), ErrorKind::Invalid);
      EXPECT_EQ(got.error().message(), "name must be 1-64 characters");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(AccountPassword, NeedsEightCodePointsAndNeverEchoesIt) {
  struct Case {
    std::string name;
    std::string password;
    bool ok;
  };
  const Case cases[] = {
      {"7 ASCII", "sevench", false},
      {"8 ASCII", "eightchr", true},
      // 14 bytes but 7 code points: bytes must not count.
      {"7 two-byte code points", repeat("\u00e9", 7), false},
      {"8 two-byte code points", repeat("\u00e9", 8), true},
      {"7 four-byte code points", repeat("\U0001F511", 7), false},
      {"8 four-byte code points", repeat("\U0001F511", 8), true},
      // White space counts: the password is taken as typed.
      {"spaces count", "   abcde", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = check_password_length(c.password);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().kind(), ErrorKind::Invalid);
      EXPECT_EQ(st.error().message(), "password must be at least 8 characters");
    }
  }
}

TEST(CodePoints, CountInvalidBytesOneEach) {
  EXPECT_EQ(count_code_points(""), 0u);
  EXPECT_EQ(count_code_points("a\u00e9\u4e2d\U0001F600"), 4u);
  // A lone continuation byte, a cut-off sequence and an overlong form.
  EXPECT_EQ(count_code_points("\x80"), 1u);
  EXPECT_EQ(count_code_points("a\xe4\xb8"), 3u);
  EXPECT_EQ(count_code_points("\xc0\xaf"), 2u);
}

}  // namespace
}  // namespace vc::auth
