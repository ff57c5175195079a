#include "platform/memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vc::platform {

void tune_allocator() {
#ifdef __GLIBC__
  // A threshold set by hand also turns off glibc's raising of it.
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMapOnItsOwnBytes));
#endif
}

}  // namespace vc::platform
