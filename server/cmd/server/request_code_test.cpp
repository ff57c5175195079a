#include "cmd/server/request_code.h"

#include <gtest/gtest.h>

namespace vc::cmd {
namespace {

// This test program is linked in the default order, where the two marks sit
// side by side: letting go of the code around them would be nearly all of
// it, so nothing is let go of.
TEST(RequestCode, AProgramLinkedWithoutTheOrderKeepsItsCode) {
  EXPECT_EQ(keep_request_code(), 0u);
}

}  // namespace
}  // namespace vc::cmd
