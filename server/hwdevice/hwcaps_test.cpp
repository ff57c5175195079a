/*
 * Checks that a filter counts as present only when its whole name stands in the listing.
 */
#include "hwdevice/hwcaps.h"

#include <gtest/gtest.h>

namespace vc::hwdevice {
namespace {

TEST(AudioFiltersFrom, NeedsTheNameAsAWord) {
  std::string listing =
      " ... acompressor        A->A       Audio compressor.\n"
      " ... alimiter          A->A       Audio lookahead limiter.\n"
      " ... dialoguenhancer   A->A       Not the filter we want.\n";
  AudioFilters got = audio_filters_from(listing);
  EXPECT_TRUE(got.no_dialogue_enhance);
  EXPECT_FALSE(got.no_compressor);
  EXPECT_FALSE(got.no_limiter);
  // An empty listing contains none of the names, so all three flags are set.
  EXPECT_EQ(audio_filters_from(""), (AudioFilters{true, true, true}));
}

}  // namespace
}  // namespace vc::hwdevice
