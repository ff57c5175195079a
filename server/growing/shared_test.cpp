/*
 * Checks reading a file that another program still handles: an open handle must go on working
 * after its name has moved and vanished, a missing file must give NotFound, and a path of more
 * than 247 characters must open. Each test makes its files in its own temporary directory, so none
 * depends on another.
 */
#include "growing/shared.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "testing/testing.h"

namespace vc::growing {
namespace {

TEST(OpenShared, WriterMayRenameAndDeleteWhileOpen) {
  testing::TempDir dir;
  std::string path = dir.file("seg00000.m4s.tmp");
  ASSERT_TRUE(io::write_file_atomic(path, "0123456789"));
  auto f = open_shared(path);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->name(), path);

  // FFmpeg renames its finished file and later deletes it.
  ASSERT_EQ(std::rename(path.c_str(), dir.file("seg00000.m4s").c_str()), 0);
  ASSERT_EQ(::unlink(dir.file("seg00000.m4s").c_str()), 0);

  // No name is left by now, so the size and the reads can only come from the open handle.
  auto size = f->size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 10);
  // The buffer has room for 4 bytes but only 3 follow offset 7 of 10, so a short read must succeed
  // and report 3.
  char tail[4];
  auto n = f->read_at(7, tail);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(tail, *n), "789");
  auto all = io::read_all(*f);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "0123456789");
  EXPECT_TRUE(f->close());
  auto again = f->close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Invalid);
}

TEST(OpenShared, Failures) {
  testing::TempDir dir;
  std::string missing = dir.file("index.m3u8");
  auto f = open_shared(missing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(f.error().message().starts_with("open " + missing + ": ")) << f.error().message();
  auto r = read_shared(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
}

TEST(OpenShared, LongPathsOpen) {
  testing::TempDir dir;
  // Each turn adds 61 characters, and the separate 60-character names stay well below the usual
  // limit for one path component.
  std::string folder = dir.path();
  while (folder.size() < 300) folder += "/" + std::string(60, 'd');
  std::filesystem::create_directories(folder);
  std::string path = folder + "/r12-00003.m4s";
  ASSERT_GT(path.size(), 247u);
  ASSERT_TRUE(io::write_file_atomic(path, "fragment"));
  auto bytes = read_shared(path);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, "fragment");
  auto missing = open_shared(folder + "/gone.m4s");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find(folder + "/gone.m4s"), std::string::npos);
}

}  // namespace
}  // namespace vc::growing
