# vc_package(NAME <name> [DEPS <vc package names>] [LIBS <other targets>]
#            [FOLDERS <sub-folders>])
#
# One package = one folder = one static library vc_<name>. Sources are the
# folder's *.cpp files except *_test.cpp; tests (*_test.cpp) build into
# vc_<name>_test, registered with ctest as <name>. Extra sources that must not
# be globbed (generated files) come through SOURCES; EXCLUDE names files of
# the folder that are not part of the library (a program's main.cpp).
# FOLDERS names sub-folders whose files belong to the same package (same
# library, same namespace, their tests in the same test program); a
# sub-folder with a CMakeLists.txt of its own is a package, not one of these.
function(vc_package)
  cmake_parse_arguments(P "" "NAME" "DEPS;LIBS;TEST_LIBS;SOURCES;EXCLUDE;FOLDERS" ${ARGN})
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
  else()
    add_library(vc_${P_NAME} INTERFACE)
    target_include_directories(vc_${P_NAME} INTERFACE ${CMAKE_SOURCE_DIR}/server)
    target_link_libraries(vc_${P_NAME} INTERFACE ${deps} ${P_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VC_PACKAGES vc_${P_NAME})
  if(tests)
    add_executable(vc_${P_NAME}_test ${tests})
    target_link_libraries(vc_${P_NAME}_test PRIVATE vc_${P_NAME} vc_testing ${P_TEST_LIBS}
                          GTest::gmock GTest::gtest GTest::gtest_main)
    add_test(NAME ${P_NAME} COMMAND vc_${P_NAME}_test --gtest_brief=1)
    set_tests_properties(${P_NAME} PROPERTIES TIMEOUT 600
      ENVIRONMENT "VC_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endfunction()
