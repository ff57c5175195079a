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
# Test programs compile their files a few at a time as one translation unit:
# each file reads most of the server's headers, and parsing them once per
# group instead of once per file is most of a test build's time. A file
# that cannot share a unit (it defines what another file of its program
# defines, or a name it uses) compiles alone: vc_unity_alone lists them.
set(vc_unity_alone
  bench/ai_settings_bench.cpp
  bench/ai_viewing_bench.cpp
  bench/api_bench.cpp
  bench/browse_bench.cpp
  bench/guide_bench.cpp
  bench/home_bench.cpp
  bench/list_routes_bench.cpp
  bench/list_rows_bench.cpp
  bench/live_quality_bench.cpp
  bench/live_tv_bench.cpp
  bench/match_bench.cpp
  bench/plex_import_bench.cpp
  bench/removal_bench.cpp
  bench/shares_bench.cpp
  server/api/accounts/auth_session_routes_test.cpp
  server/api/dvr/live_tv_recording_routes_test.cpp
  server/api/folders_test.cpp
  server/api/guide/live_tv_guide_routes_test.cpp
  server/api/guide/live_tv_viewer_routes_test.cpp
  server/api/playback/recording_playback_routes_test.cpp
  server/apps/fake_apps_test.cpp
  server/auth/password_test.cpp
  server/auth/restore_keys_test.cpp
  server/auth/service_test.cpp
  server/auth/sessions_test.cpp
  server/base/worker_test.cpp
  server/catalogue/continue_watching_test.cpp
  server/catalogue/home_test.cpp
  server/catalogue/library_items_index_test.cpp
  server/catalogue/recent_rows_test.cpp
  server/cmd/server/planner_stats_test.cpp
  server/cmd/server/scanner_start_test.cpp
  server/db/migrate_test.cpp
  server/db/plex_send_worker_queries_test.cpp
  server/db/pool_test.cpp
  server/db/queries_test.cpp
  server/db/retry_test.cpp
  server/db/statements_test.cpp
  server/lists/mdblist_source_test.cpp
  server/livetv/live_args_test.cpp
  server/livetv/live_plan_test.cpp
  server/livetv/live_worker_test.cpp
  server/mdblist/lists_test.cpp
  server/metadata/matcher_test.cpp
  server/metadata/normalize_test.cpp
  server/metadata/ranking_test.cpp
  server/metadata/ref_test.cpp
  server/passkey/relying_party_test.cpp
  server/playback/packaging/packager_test.cpp
  server/playback/sessions/admission_test.cpp
  server/playback/sessions/temp_storage_test.cpp
  server/playstart/tracks_test.cpp
  server/plex/reads_test.cpp
  server/plexsync/service_test.cpp
  server/tmdb/lists_test.cpp
)
function(vc_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  foreach(f IN LISTS vc_unity_alone)
    set_source_files_properties(${CMAKE_SOURCE_DIR}/${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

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
    vc_unity(vc_${P_NAME}_test)
    target_link_libraries(vc_${P_NAME}_test PRIVATE vc_${P_NAME} vc_testing ${P_TEST_LIBS}
                          GTest::gmock GTest::gtest vc_test_main)
    if(NOT P_OWN_PCH)
      target_precompile_headers(vc_${P_NAME}_test REUSE_FROM vc_pch_test)
    endif()
    # One ctest test per suite (cmake/test_suites.cmake), listed when ctest
    # starts, so the suites of a big program run side by side.
    set(suites_file ${CMAKE_CURRENT_BINARY_DIR}/vc_${P_NAME}_suites.cmake)
    file(GENERATE OUTPUT ${suites_file} CONTENT
      "include(\"${VC_TEST_SUITES_SCRIPT}\")\nvc_add_suites(${P_NAME} \"$<TARGET_FILE:vc_${P_NAME}_test>\" \"${CMAKE_SOURCE_DIR}\" \"${CMAKE_BINARY_DIR}/test-shared\" 600 ${P_TEST_PROCESSORS})\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${suites_file})
  endif()
endfunction()
