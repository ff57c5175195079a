// The process's memory allocator, set up once at start.
#pragma once

#include <cstddef>

namespace vc::platform {

// Blocks of this size and more are mapped on their own, so freeing one hands
// its memory back to the system at once.
inline constexpr size_t kMapOnItsOwnBytes = size_t{128} << 10;

// Sets the allocator up for a long-running server whose requests make large
// short-lived blocks (a grid page's working lists, an encoded answer) on many
// threads: without it glibc raises its mapping threshold to the size of every
// mapped block freed (up to 32 MiB), after which such blocks come from the
// arena of the thread that asked and their memory stays resident there after
// they are freed. Call it before the threads start; a no-op elsewhere.
void tune_allocator();

}  // namespace vc::platform
