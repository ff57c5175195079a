# Read by ctest (never by the configure step): registers one ctest test per
# test suite of a package's test program, named <package>.<Suite>, so ctest
# runs a big program's suites side by side instead of one program serially.
# The tests of one suite still run in one process, in their order.
#
# The tests are listed from the built program when ctest starts and kept
# in a file beside it until the program changes. A program that is not
# built yet is registered whole under the package's name, so ctest reports
# it missing instead of skipping it.
#
# processors: the cores one suite keeps busy. ctest -j counts them, and a
# suite that takes more than one starts before the others (ctest starts the
# costliest first while it has no times of its own from an earlier run).
# Such a package's suites are split further, one ctest test per test
# (<package>.<Suite>.<Test>): a suite of long FFmpeg plays would otherwise
# be the whole run's tail.
#
# shared_dir: the folder where the tests of a run keep the fixture files
# made once for every test process (testing::made_once).
function(vc_add_suites package program source_dir shared_dir timeout processors)
  set(props TIMEOUT ${timeout} PROCESSORS ${processors})
  set(env "VC_SOURCE_DIR=${source_dir};VC_TEST_SHARED_DIR=${shared_dir}")
  if(processors GREATER 1)
    list(APPEND props COST ${processors}0)
  endif()
  if(NOT EXISTS "${program}")
    add_test(${package} "${program}" --gtest_brief=1)
    set_tests_properties(${package} PROPERTIES ${props} ENVIRONMENT "${env}")
    return()
  endif()
  set(listed "${program}.ctest-${processors}")
  if(NOT EXISTS "${listed}" OR "${program}" IS_NEWER_THAN "${listed}")
    execute_process(COMMAND "${program}" --gtest_list_tests
                    OUTPUT_VARIABLE out RESULT_VARIABLE rc TIMEOUT 60)
    if(NOT rc EQUAL 0)
      # Run whole, so the program's own failure is what ctest shows.
      add_test(${package} "${program}" --gtest_brief=1)
      set_tests_properties(${package} PROPERTIES ${props} ENVIRONMENT "${env}")
      return()
    endif()
    string(REPLACE ";" "" out "${out}")
    string(REPLACE "\n" ";" lines "${out}")
    set(suites)
    set(suite)
    foreach(line IN LISTS lines)
      # Suite lines start in the first column and end in "."; test lines
      # below them are indented (either may carry a comment after it).
      if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
        set(suite ${CMAKE_MATCH_1})
        if(processors EQUAL 1)
          list(APPEND suites ${suite})
        endif()
      elseif(suite AND processors GREATER 1 AND line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)")
        list(APPEND suites ${suite}.${CMAKE_MATCH_1})
      endif()
    endforeach()
    file(WRITE "${listed}" "${suites}")
  endif()
  file(READ "${listed}" suites)
  foreach(suite IN LISTS suites)
    set(filter ${suite})
    if(processors EQUAL 1)
      set(filter ${suite}.*)
    endif()
    add_test(${package}.${suite} "${program}" --gtest_brief=1 "--gtest_filter=${filter}")
    set_tests_properties(${package}.${suite} PROPERTIES ${props} ENVIRONMENT "${env}")
  endforeach()
endfunction()
