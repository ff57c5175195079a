// The code requests run, which the server's link lays out together between
// two marks (hot_code.txt names them around it).
#pragma once

#include <cstdint>

namespace vc::cmd {

// Lets go of the program's code outside the marks and maps the code between
// them in at once, so that what the warm-up alone ran is not resident while
// requests take no faults for their own code; returns the bytes let go. The
// libraries' code stays: requests run much of what the warm-up ran of them.
// Without the order, nothing.
uint64_t keep_request_code();

}  // namespace vc::cmd
