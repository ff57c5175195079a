// Memory the process holds without needing it, and the allocator set up
// once at start so it holds less.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vc::platform {

// Unmaps from this process the pages of its read-only file mappings (the
// program's and its libraries' code and constants) that are the file's own
// bytes, and hands the heap's free pages back to the system. Start-up runs
// code from all over a large program once (every route declared, every
// service built), and a burst of requests runs the code of every route it
// asks; those pages stay mapped and counted as resident although most do
// not run again until the next burst. Unmapped pages stay in the page cache
// and come back on their next touch without a read; pages the process
// changed (relocated constants) are kept. Returns the bytes of mapped pages
// let go; 0 where the system offers neither. Safe while other threads run:
// a page they touch again is mapped back.
uint64_t release_unused_memory();

// Lets go, as release_unused_memory does, of the pages of [begin, end) alone,
// a part of the program's own code; returns how many bytes went.
uint64_t release_code_pages(const void* begin, const void* end);

// Maps the pages of [begin, end), a part of the program's own code, into
// the process at once, as running them would one fault at a time: after a
// release, the code requests are about to run is back without their faults.
void map_pages(const void* begin, const void* end);

// Maps the whole pages inside [begin, end), writable memory the caller is
// about to fill (a large block just allocated), into the process at once,
// as writing them would one fault at a time, which costs about twice as
// much; what they hold is kept.
void map_for_writing(void* begin, void* end);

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
