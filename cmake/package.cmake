# vc_package(NAME <name> [DEPS <vc package names>] [LIBS <other targets>]
#            [FOLDERS <sub-folders>] [TEST_PROCESSORS <n>])
#
# One package = one folder = one static library vc_<name>. Sources are the
# folder's *.cpp files except *_test.cpp; tests (*_test.cpp) build into
# vc_<name>_test, registered with ctest as <name>.<Suite>, one test a
# suite. Extra sources that must not be globbed (generated files) come
# through SOURCES; EXCLUDE names files of the folder that are not part of
# the library (a program's main.cpp).
# FOLDERS names sub-folders whose files belong to the same package (same
# library, same namespace, their tests in the same test program); a
# sub-folder with a CMakeLists.txt of its own is a package, not one of these.
# TEST_PROCESSORS is how many cores one suite of the package's tests keeps
# busy (FFmpeg runs use several): ctest -j counts them, so fewer such suites
# run at once and their timers keep their meaning, and starts them first.
# OWN_PCH: the package precompiles a header of its own instead of reusing
# the tree's (cmake/pch.cmake).
function(vc_package)
  cmake_parse_arguments(P "OWN_PCH" "NAME;TEST_PROCESSORS" "DEPS;LIBS;TEST_LIBS;SOURCES;EXCLUDE;FOLDERS"
                        ${ARGN})
  if(NOT P_TEST_PROCESSORS)
    set(P_TEST_PROCESSORS 1)
  endif()
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(f IN LISTS P_FOLDERS)
    list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  set(srcs)
  set(tests)
  foreach(d IN LISTS dirs)
    file(GLOB s CONFIGURE_DEPENDS ${d}/*.cpp)
    file(GLOB t CONFIGURE_DEPENDS ${d}/*_test.cpp)
    list(APPEND srcs ${s})
    list(APPEND tests ${t})
  endforeach()
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  foreach(x IN LISTS P_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${x}$")
  endforeach()
  list(APPEND srcs ${P_SOURCES})
  set(deps)
  foreach(d IN LISTS P_DEPS)
    list(APPEND deps vc_${d})
  endforeach()
  if(srcs)
    add_library(vc_${P_NAME} STATIC ${srcs})
    target_include_directories(vc_${P_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/server)
    target_link_libraries(vc_${P_NAME} PUBLIC ${deps} ${P_LIBS})
    if(NOT P_OWN_PCH)
      target_precompile_headers(vc_${P_NAME} REUSE_FROM vc_pch)
    endif()
  else()
    add_library(vc_${P_NAME} INTERFACE)
    target_include_directories(vc_${P_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/server)
    target_link_libraries(vc_${P_NAME} INTERFACE ${deps} ${P_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VC_PACKAGES vc_${P_NAME})
  if(tests)
    add_executable(vc_${P_NAME}_test ${tests})
    target_link_libraries(vc_${P_NAME}_test PRIVATE vc_${P_NAME} vc_testing ${P_TEST_LIBS}
                          GTest::gmock GTest::gtest vc_test_main)
    if(NOT P_OWN_PCH)
      target_precompile_headers(vc_${P_NAME}_test REUSE_FROM vc_pch_test)
    endif()
    # One ctest test per suite (cmake/test_suites.cmake), listed when ctest
    # starts, so the suites of a big program run side by side.
    set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/vc_${P_NAME}_suites.cmake)
    file(GENERATE OUTPUT ${suites_file} CONTENT
      "include(\"${VC_TEST_SUITES_SCRIPT}\")\nvc_add_suites(${P_NAME} \"$<TARGET_FILE:vc_${P_NAME}_test>\" \"${CMAKE_SOURCE_DIR}\" 600 ${P_TEST_PROCESSORS})\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${suites_file})
  endif()
endfunction()
