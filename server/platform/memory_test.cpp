#include "platform/memory.h"

#include <gtest/gtest.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdlib>

namespace vc::platform {
namespace {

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
