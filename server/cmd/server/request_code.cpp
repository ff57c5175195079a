#include "cmd/server/request_code.h"

#include <cstddef>

#include "platform/memory.h"

// The two marks: functions of their own, so each has its own section for the
// order to place, kept apart from every other function and never inlined.
extern "C" {
__attribute__((noinline, used)) void vc_request_code_begin() {
  asm volatile("" ::: "memory");
}
__attribute__((noinline, used)) void vc_request_code_end() {
  asm volatile("nop" ::: "memory");
}
// Where the linker put the program's first byte and the end of its code,
// under the names it gives them.
extern const char kProgramStart[] __asm__("__executable_start");
extern const char kCodeEnd[] __asm__("etext");
}

namespace vc::cmd {
namespace {

// The request code laid out takes about 2 MB. Linked without the order, the
// two marks sit side by side as this file has them (or anywhere, with
// another file's code between): marks closer or further apart than these
// are not the order's.
constexpr std::ptrdiff_t kLeastRequestCode = std::ptrdiff_t{256} << 10;
constexpr std::ptrdiff_t kMostRequestCode = std::ptrdiff_t{16} << 20;

const char* begin_mark() {
  return reinterpret_cast<const char*>(&vc_request_code_begin);
}
const char* end_mark() {
  return reinterpret_cast<const char*>(&vc_request_code_end);
}

// Whether the program was linked in the order: without it the marks lie
// anywhere.
bool request_code_laid_out() {
  const std::ptrdiff_t size = end_mark() - begin_mark();
  return size >= kLeastRequestCode && size <= kMostRequestCode;
}

}  // namespace

uint64_t keep_request_code() {
  if (!request_code_laid_out()) return 0;
  const uint64_t released = platform::release_code_pages(kProgramStart, begin_mark()) +
                            platform::release_code_pages(end_mark(), kCodeEnd);
  platform::map_pages(begin_mark(), end_mark());
  return released;
}

}  // namespace vc::cmd
