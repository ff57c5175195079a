// Test support: the statements a piece of code runs, read from the one
// connection of a pool opened with max_open 1, so a test can hold a
// screen to a fixed number of statements whatever the catalogue's size.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "db/pool.h"

namespace vc::db::testing {

// The text of every statement fn runs on the pool's connection, in order.
std::vector<std::string> statements_of(Pool& pool, const Context& ctx,
                                       const std::function<void()>& fn);

}  // namespace vc::db::testing
