#include "platform/memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/io.h"
#include "testing/testing.h"

namespace vc::platform {
namespace {

constexpr size_t kPages = 4;

// Whether the page at addr is mapped into this process now (its pagemap
// entry's present bit).
bool mapped(const void* addr) {
  io::Fd pm(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
  if (!pm) return true;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uint64_t entry = 0;
  const auto at = static_cast<off_t>(reinterpret_cast<uintptr_t>(addr) / page * sizeof entry);
  if (::pread(pm.get(), &entry, sizeof entry, at) != sizeof entry) return true;
  return (entry >> 63) != 0;
}

struct Mapped {
  Mapped(char* b, size_t s) : bytes(b), size(s) {}
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped() {
    if (bytes != MAP_FAILED) ::munmap(bytes, size);
  }
  char* bytes;
  size_t size;
};

// A file of kPages pages, each filled with its own letter.
std::string page_file(testing::TempDir& dir, size_t page) {
  std::string text;
  for (size_t i = 0; i < kPages; ++i) text.append(page, static_cast<char>('a' + i));
  const std::string path = dir.file("pages");
  EXPECT_TRUE(io::write_file_atomic(path, text).has_value());
  return path;
}

// page_file mapped privately with prot (bytes MAP_FAILED when it cannot be).
Mapped map_page_file(testing::TempDir& dir, size_t page, int prot) {
  const std::string path = page_file(dir, page);
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  void* at = fd ? ::mmap(nullptr, kPages * page, prot, MAP_PRIVATE, fd.get(), 0) : MAP_FAILED;
  return Mapped(static_cast<char*>(at), kPages * page);
}

// Reads a byte of each page from the first-th on, which maps them.
void touch_pages(const Mapped& m, size_t page, size_t first = 0) {
  volatile char sum = 0;
  for (size_t i = first; i < kPages; ++i) sum = sum + m.bytes[i * page];
}

TEST(ReleaseUnusedMemory, LetsGoOfTheFilesPagesAndKeepsTheProcesssOwn) {
  testing::TempDir dir;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // As the loader leaves a library: a read-only private mapping whose first
  // page was changed (a relocation) before it was made read-only.
  Mapped m = map_page_file(dir, page, PROT_READ | PROT_WRITE);
  ASSERT_NE(m.bytes, MAP_FAILED);
  std::memset(m.bytes, 'Z', page);
  touch_pages(m, page, 1);
  ASSERT_EQ(::mprotect(m.bytes, m.size, PROT_READ), 0);
  for (size_t i = 0; i < kPages; ++i) ASSERT_TRUE(mapped(m.bytes + i * page)) << "page " << i;

  EXPECT_GE(release_unused_memory(), (kPages - 1) * page);

  EXPECT_TRUE(mapped(m.bytes)) << "the changed page is the process's own and stays";
  for (size_t i = 1; i < kPages; ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    EXPECT_FALSE(mapped(m.bytes + i * page));
  }
  // Touched again, every page reads as before.
  EXPECT_EQ(std::string(m.bytes, page), std::string(page, 'Z'));
  for (size_t i = 1; i < kPages; ++i)
    EXPECT_EQ(std::string(m.bytes + i * page, page), std::string(page, static_cast<char>('a' + i)));
}

// A part of a file's read-only mapping is let go of, page for page, and its
// pages are mapped back at once, reading as before; an empty or reversed
// range changes nothing.
TEST(CodePages, ARangeIsLetGoOfAndMappedBackAlone) {
  testing::TempDir dir;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  Mapped m = map_page_file(dir, page, PROT_READ);
  ASSERT_NE(m.bytes, MAP_FAILED);
  touch_pages(m, page);
  EXPECT_EQ(release_code_pages(m.bytes + 2 * page, m.bytes + page), 0u);
  // From inside page 1 to inside page 2: both pages whole, and no other.
  EXPECT_EQ(release_code_pages(m.bytes + page + 100, m.bytes + 2 * page + 1), 2 * page);
  EXPECT_TRUE(mapped(m.bytes));
  EXPECT_FALSE(mapped(m.bytes + page));
  EXPECT_FALSE(mapped(m.bytes + 2 * page));
  EXPECT_TRUE(mapped(m.bytes + 3 * page));

  map_pages(m.bytes + 2 * page, m.bytes + page);  // reversed: nothing
  map_pages(m.bytes + page, m.bytes + page);      // empty: nothing
  EXPECT_FALSE(mapped(m.bytes + page));
  // From inside page 1 to inside page 2: both pages whole.
  map_pages(m.bytes + page + 100, m.bytes + 2 * page + 1);
  EXPECT_TRUE(mapped(m.bytes + page));
  EXPECT_TRUE(mapped(m.bytes + 2 * page));
  EXPECT_EQ(std::string(m.bytes + page, page), std::string(page, 'b'));
  EXPECT_EQ(std::string(m.bytes + 2 * page, page), std::string(page, 'c'));
}

// Memory about to be filled is mapped in at once, the whole pages inside
// the range and no other, keeping what it holds; an empty or reversed range
// changes nothing.
TEST(WritablePages, TheWholePagesOfARangeAreMappedInKeepingWhatTheyHold) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  Mapped m(static_cast<char*>(::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)),
           kPages * page);
  ASSERT_NE(m.bytes, MAP_FAILED);
  m.bytes[page + 7] = 'x';
  ASSERT_TRUE(mapped(m.bytes + page));
  map_for_writing(m.bytes + 3 * page, m.bytes + 2 * page);  // reversed: nothing
  map_for_writing(m.bytes + 2 * page, m.bytes + 2 * page);  // empty: nothing
  map_for_writing(m.bytes + 100, m.bytes + page);           // no whole page
  EXPECT_FALSE(mapped(m.bytes));
  EXPECT_FALSE(mapped(m.bytes + 2 * page));
  // From inside page 0 to inside page 3: pages 1 and 2, the whole ones.
  map_for_writing(m.bytes + 100, m.bytes + 3 * page + 1);
  EXPECT_FALSE(mapped(m.bytes));
  EXPECT_TRUE(mapped(m.bytes + page));
  EXPECT_TRUE(mapped(m.bytes + 2 * page));
  EXPECT_FALSE(mapped(m.bytes + 3 * page));
  std::string kept(page, '\0');
  kept[7] = 'x';
  EXPECT_EQ(std::string(m.bytes + page, page), kept);
  EXPECT_EQ(std::string(m.bytes + 2 * page, page), std::string(page, '\0'));
}

TEST(ReleaseUnusedMemory, LeavesWritableMappingsAlone) {
  testing::TempDir dir;
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  Mapped m = map_page_file(dir, page, PROT_READ | PROT_WRITE);
  ASSERT_NE(m.bytes, MAP_FAILED);
  touch_pages(m, page);

  (void)release_unused_memory();

  for (size_t i = 0; i < kPages; ++i) EXPECT_TRUE(mapped(m.bytes + i * page)) << "page " << i;
}

// glibc raises its mapping threshold to the size of every mapped block
// freed; once tuned, a large block stays mapped after a larger one was
// freed, so freeing it hands its memory back at once.
TEST(TuneAllocator, LargeBlocksStayMappedAfterALargerOneIsFreed) {
#ifndef __GLIBC__
  GTEST_SKIP() << "the allocator is tuned on glibc only";
#else
  tune_allocator();
  // Written through, so the compiler cannot leave the allocations out.
  auto touch = [](void* p) { static_cast<volatile char*>(p)[0] = 1; };
  void* larger = std::malloc(size_t{8} << 20);
  ASSERT_NE(larger, nullptr);
  touch(larger);
  std::free(larger);
  const size_t before = mallinfo2().hblkhd;
  void* block = std::malloc(2 * kMapOnItsOwnBytes);
  ASSERT_NE(block, nullptr);
  touch(block);
  const size_t mapped = mallinfo2().hblkhd - before;
  std::free(block);
  EXPECT_GE(mapped, 2 * kMapOnItsOwnBytes);
#endif
}

}  // namespace
}  // namespace vc::platform
