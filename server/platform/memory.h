// Memory the process holds without needing it.
#pragma once

#include <cstdint>

namespace vc::platform {

// Unmaps from this process the pages of its read-only file mappings (the
// program's and its libraries' code and constants) that are the file's own
// bytes, and hands the heap's free pages back to the system. Start-up runs
// code from all over a large program once (every route declared, every
// service built); those pages stay mapped and counted as resident although
// most never run again. Unmapped pages stay in the page cache and come back
// on their next touch without a read; pages the process changed (relocated
// constants) are kept. Returns the bytes of mapped pages let go; 0 where the
// system offers neither.
uint64_t release_start_up_memory();

}  // namespace vc::platform
