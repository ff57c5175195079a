# The headers nearly every translation unit reads (the standard containers,
# fmt, Boost.JSON and Boost.Describe, and GoogleTest in test programs) cost
# each file a few seconds to parse again. They are precompiled once here and
# every package reuses them (vc_package). A file still includes what it uses:
# the header only saves the parse, so a package builds the same without it.
# server/api precompiles its own, which adds the frame's headers.
set(vc_pch_headers
  <algorithm> <atomic> <chrono> <cstdint> <expected> <filesystem> <functional> <map>
  <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
  <unordered_map> <vector>
  <fmt/format.h>
  <boost/describe.hpp> <boost/mp11/algorithm.hpp>
  <boost/json/array.hpp> <boost/json/object.hpp> <boost/json/string.hpp>
  <boost/json/value.hpp>)
# A header is only reused by files compiled with the same options and the
# macros it reads, so both are built with what base hands every package.
add_library(vc_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(vc_pch PRIVATE Boost::json fmt::fmt Threads::Threads)
target_precompile_headers(vc_pch PRIVATE ${vc_pch_headers})
add_library(vc_pch_test OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(vc_pch_test PRIVATE Boost::json fmt::fmt Threads::Threads GTest::gmock
                      GTest::gtest)
target_precompile_headers(vc_pch_test PRIVATE ${vc_pch_headers} <gmock/gmock.h> <gtest/gtest.h>)
