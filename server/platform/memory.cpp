#include "platform/memory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"

namespace vc::platform {
namespace {

// A /proc/self/pagemap entry's flags.
constexpr uint64_t kPagePresent = uint64_t{1} << 63;
constexpr uint64_t kPageFileOrShared = uint64_t{1} << 61;

struct Range {
  uintptr_t begin = 0;
  uintptr_t end = 0;
};

// The private, read-only mappings of files ("r--p" and "r-xp" with a path):
// what the loader mapped of the program and its libraries. A writable mapping
// is never one, so no page of it can be changed while it is looked at.
std::vector<Range> read_only_file_mappings(std::string_view maps) {
  std::vector<Range> out;
  while (!maps.empty()) {
    const size_t nl = maps.find('\n');
    std::string_view line = maps.substr(0, nl);
    maps.remove_prefix(nl == std::string_view::npos ? maps.size() : nl + 1);
    // "begin-end perms offset dev inode   path"
    Range r;
    const char* p = line.data();
    const char* end = line.data() + line.size();
    auto [a, e1] = std::from_chars(p, end, r.begin, 16);
    if (e1 != std::errc() || a == end || *a != '-') continue;
    auto [b, e2] = std::from_chars(a + 1, end, r.end, 16);
    if (e2 != std::errc() || end - b < 6 || b[0] != ' ') continue;
    const std::string_view perms(b + 1, 4);
    if (perms[0] != 'r' || perms[1] != '-' || perms[3] != 'p') continue;
    if (line.find(" /") == std::string_view::npos || r.end <= r.begin) continue;
    out.push_back(r);
  }
  return out;
}

}  // namespace

void tune_allocator() {
#ifdef __GLIBC__
  // A threshold set by hand also turns off glibc's raising of it.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapOnItsOwnBytes));
#endif
}

namespace {

// The whole pages [begin, end) touches, and the page size; an empty range
// (size 0) where the system names no page size or the range is empty.
struct Pages {
  Range range;
  uintptr_t size = 0;
};
Pages whole_pages(Range r) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || r.end <= r.begin) return {};
  const auto size = static_cast<uintptr_t>(page);
  return {{r.begin / size * size, (r.end + size - 1) / size * size}, size};
}

Range range_of(const void* begin, const void* end) {
  return {reinterpret_cast<uintptr_t>(begin), reinterpret_cast<uintptr_t>(end)};
}

// Lets go of the pages of [begin, end), a read-only private mapping of a
// file, that are the file's own: a page the process changed (a relocation
// copied it) is its own and would be lost, so only the others go, in runs.
uint64_t release_file_pages(int pagemap, Range within) {
  const auto [r, size] = whole_pages(within);
  if (size == 0) return 0;
  const size_t pages = (r.end - r.begin) / size;
  std::vector<uint64_t> entries(pages, 0);
  const auto bytes = static_cast<ssize_t>(pages * sizeof(uint64_t));
  const auto at = static_cast<off_t>(r.begin / size * sizeof(uint64_t));
  if (::pread(pagemap, entries.data(), static_cast<size_t>(bytes), at) != bytes) return 0;
  uint64_t released = 0;
  size_t i = 0;
  while (i < pages) {
    const auto own = [&](size_t k) {
      return (entries[k] & (kPagePresent | kPageFileOrShared)) ==
             (kPagePresent | kPageFileOrShared);
    };
    if (!own(i)) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < pages && own(j)) ++j;
    if (::madvise(reinterpret_cast<void*>(r.begin + i * size), (j - i) * size, MADV_DONTNEED) == 0)
      released += (j - i) * size;
    i = j;
  }
  return released;
}

io::Fd open_pagemap() {
  return io::Fd(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
}

}  // namespace

void map_pages(const void* begin, const void* end) {
  const auto [r, size] = whole_pages(range_of(begin, end));
  if (size == 0) return;
#ifndef MADV_POPULATE_READ
  constexpr int MADV_POPULATE_READ = 22;  // Linux 5.14
#endif
  if (::madvise(reinterpret_cast<void*>(r.begin), r.end - r.begin, MADV_POPULATE_READ) == 0) return;
  // An older kernel: reading a byte of each page maps it.
  for (uintptr_t p = r.begin; p < r.end; p += size)
    (void)*reinterpret_cast<const volatile char*>(p);
}

void map_for_writing(void* begin, void* end) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto size = static_cast<uintptr_t>(page);
  const Range r = range_of(begin, end);
  // Whole pages only: the bytes around the range may be another block's.
  const uintptr_t first = (r.begin + size - 1) / size * size;
  const uintptr_t last = r.end / size * size;
  if (last <= first) return;
#ifndef MADV_POPULATE_WRITE
  constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0) return;
  // An older kernel: writing a byte of each page back maps it.
  for (uintptr_t p = first; p < last; p += size) {
    volatile char* byte = reinterpret_cast<volatile char*>(p);
    *byte = *byte;
  }
}

uint64_t release_unused_memory() {
  ::malloc_trim(0);
  auto maps = io::read_file("/proc/self/maps");
  io::Fd pagemap = open_pagemap();
  if (!maps || !pagemap) return 0;
  uint64_t released = 0;
  for (const Range& r : read_only_file_mappings(*maps))
    released += release_file_pages(pagemap.get(), r);
  return released;
}

uint64_t release_code_pages(const void* begin, const void* end) {
  io::Fd pagemap = open_pagemap();
  if (!pagemap) return 0;
  return release_file_pages(pagemap.get(), range_of(begin, end));
}

}  // namespace vc::platform
