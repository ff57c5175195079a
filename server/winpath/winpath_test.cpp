/*
 * Checks the path functions with plain text, so no file is opened and the Windows rules can be
 * tested on another platform. The two Windows tests walk tables of input and expected output,
 * passing the current folder in as an argument instead of reading it from the process. Each loop
 * asserts success before it dereferences the result, so a failed call ends that test, while a
 * wrong string is reported and the loop goes on.
 */
#include "winpath/winpath.h"

#include <gtest/gtest.h>

namespace vc::winpath {
namespace {

std::string rep(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ExtendedWindows, LengthLimitAndPrefixes) {
  const std::string cwd = "C:\\media";
  const std::string at247 = "C:\\" + rep("a", 244);
  const std::string at248 = "C:\\" + rep("a", 245);
  // The share prefix is 12 bytes, so 236 more land exactly on 248.
  const std::string unc248 = "\\\\nas\\share\\" + rep("x", 236);
  const std::string long_name = rep("n", 250);
  const std::string accented = "C:\\" + rep("\xC3\xA9", 122) + "a";  // 248 bytes, 126 characters
  // The rows below test the limit only while these sizes hold, so a changed literal stops the test
  // here.
  ASSERT_EQ(at247.size(), 247u);
  ASSERT_EQ(at248.size(), 248u);
  ASSERT_EQ(unc248.size(), 248u);
  ASSERT_EQ(accented.size(), 248u);
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  // Length is measured on the absolute form, but a short path comes back as given, dots included.
  const Case cases[] = {
      {"247 bytes", at247, at247},
      {"248 bytes", at248, "\\\\?\\" + at248},
      {"share of 248 bytes", unc248, "\\\\?\\UNC\\nas\\share\\" + rep("x", 236)},
      {"bytes not characters", accented, "\\\\?\\" + accented},
      {"extended prefix, long", "\\\\?\\" + at248 + at248, "\\\\?\\" + at248 + at248},
      {"extended prefix, short", "\\\\?\\C:\\x", "\\\\?\\C:\\x"},
      {"device prefix, long", "\\\\.\\" + rep("d", 300), "\\\\.\\" + rep("d", 300)},
      {"short relative stays relative", "films\\a.mkv", "films\\a.mkv"},
      {"short with dots stays as given", "C:\\a\\..\\b\\.\\c", "C:\\a\\..\\b\\.\\c"},
      {"long relative made absolute", long_name, "\\\\?\\C:\\media\\" + long_name},
      {"long with dots cleaned", "C:\\skip\\..\\" + rep("b", 250), "\\\\?\\C:\\" + rep("b", 250)},
      {"forward slashes", "C:/x/" + rep("s", 250), "\\\\?\\C:\\x\\" + rep("s", 250)},
      {"rooted on the current drive", "\\" + rep("r", 250), "\\\\?\\C:\\" + rep("r", 250)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = extended_windows(c.path, cwd);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AbsWindows, AgainstTheCurrentFolder) {
  struct Case {
    const char* path;
    const char* cwd;
    const char* want;
  };
  // Surplus ".." stops at the root: "a\..\..\..\x" pops "a", ignores the other two and leaves
  // "C:\x". For a share, the root includes the share name.
  static const Case cases[] = {
      {"a.mkv", "C:\\media", "C:\\media\\a.mkv"},
      {"..\\tv\\b.mkv", "C:\\media\\films", "C:\\media\\tv\\b.mkv"},
      {"..\\..\\..\\x", "C:\\a", "C:\\x"},
      {"\\top", "D:\\deep\\folder", "D:\\top"},
      {"C:rel", "C:\\media", "C:\\media\\rel"},
      {"E:rel", "C:\\media", "E:\\rel"},
      {"show\\s01", "\\\\nas\\tv", "\\\\nas\\tv\\show\\s01"},
      {"..\\up", "\\\\nas\\tv", "\\\\nas\\tv\\up"},
      {"C:\\a\\\\b\\", "C:\\x", "C:\\a\\b"},
      {"C:\\", "C:\\x", "C:\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = abs_windows(c.path, c.cwd);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto bad = abs_windows("relative", "also-relative");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ErrorKind::Invalid));
  // Even a short path fails here, because the absolute form is built before its length is
  // compared.
  EXPECT_FALSE(extended_windows("relative", ""));
}

TEST(Extended, LeavesPathsAloneOnThisPlatform) {
  // The last path is 401 bytes, well past the Windows limit, and must still come back unchanged.
  static const std::string paths[] = {"/media/films/a.mkv", "relative/b.mkv",
                                      "/" + rep("long/", 80)};
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    auto got = extended(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, p);
  }
}

}  // namespace
}  // namespace vc::winpath
