# A folder under src/ is a module: one static library named zelqa_<folder>, its
# sources every .cpp in the folder (and in detail/), namespace zelqa::<folder>.
function(zelqa_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/detail/*.cpp")
  if(_sources)
    add_library(zelqa_${name} STATIC ${_sources})
    target_include_directories(zelqa_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(zelqa_${name} PUBLIC ${M_DEPS})
  else()
    # A module whose sources are still to come.
    add_library(zelqa_${name} INTERFACE)
    target_include_directories(zelqa_${name} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(zelqa_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# Tests of a module live in tests/<folder>/. A file named *_gui_test.cpp,
# *_keyring_test.cpp or *_peer_test.cpp carries that CTest label; every other
# .cpp is a unit test. Each label of a folder becomes one test binary
# zelqa_test_<folder>_<label>, and each case is its own CTest test. A case's
# time-out is a backstop above the waits inside it (each bounded by
# kHangLimit of tests/testing/wait_limit.h), so a hang fails with the test's
# own message, not CTest's.
#
# A test binary links DEPS and the test helpers, and so is built after those
# modules alone, not after the whole program. The files named by
# PROGRAM_TESTS run the built program (testing/zelqa_exe.h): they form a
# binary of their own per label, zelqa_test_<folder>_<label>_program, with
# the same test names, which waits for the program; the folder's other tests
# do not. A binary all of whose tests run the program links
# zelqa_testing_exe in the folder's CMakeLists.txt instead.
#   zelqa_test_dir(name DEPS libraries [PROGRAM_TESTS files])
set(ZELQA_TEST_CASE_TIMEOUT 600)
# A Node test file: above a hang of one of its tests (TEST_LIMIT of
# tests/testing/limits.mjs) plus the others run on a busy machine.
set(ZELQA_NODE_FILE_TIMEOUT 900)
# Listing a test program's cases at build time, beside a loaded build.
set(ZELQA_TEST_DISCOVERY_TIMEOUT 300)
function(zelqa_test_dir name)
  cmake_parse_arguments(T "" "" "DEPS;PROGRAM_TESTS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_program)
  foreach(_file IN LISTS T_PROGRAM_TESTS)
    get_filename_component(_file "${_file}" ABSOLUTE)
    if(NOT _file IN_LIST _all)
      message(FATAL_ERROR "zelqa_test_dir(${name}): PROGRAM_TESTS names ${_file}, which is no test file here")
    endif()
    list(APPEND _program "${_file}")
  endforeach()
  if(_program)
    list(REMOVE_ITEM _all ${_program})
  endif()
  _zelqa_test_binaries(${name} "" "${_all}" "${T_DEPS}")
  _zelqa_test_binaries(${name} _program "${_program}" "${T_DEPS};zelqa_testing_exe")
endfunction()

# One binary zelqa_test_<name>_<label><suffix> for each label that `sources`
# hold.
function(_zelqa_test_binaries name suffix sources deps)
  set(_unit ${sources})
  foreach(_label gui keyring peer)
    set(_labelled ${sources})
    list(FILTER _labelled INCLUDE REGEX "_${_label}_test\\.cpp$")
    if(_labelled)
      list(REMOVE_ITEM _unit ${_labelled})
      _zelqa_test_binary(${name} ${_label} "${suffix}" "${_labelled}" "${deps}")
    endif()
  endforeach()
  if(_unit)
    _zelqa_test_binary(${name} unit "${suffix}" "${_unit}" "${deps}")
  endif()
endfunction()

function(_zelqa_test_binary name label suffix sources deps)
  set(_target zelqa_test_${name}_${label}${suffix})
  add_executable(${_target} ${sources})
  target_link_libraries(${_target} PRIVATE ${deps} zelqa_testing GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${_target}
    TEST_PREFIX "${name}."
    PROPERTIES LABELS "${label}" TIMEOUT ${ZELQA_TEST_CASE_TIMEOUT}
    # A disabled test is a helper that another test starts in a process of its
    # own; it is not a test of its own.
    TEST_FILTER "-*.DISABLED_*"
    DISCOVERY_TIMEOUT ${ZELQA_TEST_DISCOVERY_TIMEOUT})
endfunction()

# A test whose runner passed over some of its cases exits with this code (the
# Python and Node runners' wrappers in tests/testing/), so that CTest shows it
# as skipped, not passed; scripts/list-skips then names each skipped case and
# its reason.
set(ZELQA_SKIP_RETURN_CODE 77)

# One GoogleTest case added by name (to carry lists of labels, fixtures or
# locks that the discovery cannot): CTest marks it skipped when the case
# skipped itself, as it does the discovered ones.
#   zelqa_add_gtest_case(test target filter)
function(zelqa_add_gtest_case test target filter)
  add_test(NAME ${test} COMMAND ${target} --gtest_filter=${filter})
  set_tests_properties(${test} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

# Node test files of a test folder (*.test.mjs, Node's own test runner): each
# file is the CTest test <name>.<file>, labelled peer, run from the folder.
# SCRIPTS marks files that test scripts alone, none of the program's own
# compiled code (label script, which the sanitizer runs leave out: under a
# sanitizer they would prove nothing more).
#   zelqa_node_tests(name [SCRIPTS] ENVIRONMENT list REQUIRED_FILES list
#                    [FIXTURES_REQUIRED fixtures])
function(zelqa_node_tests name)
  cmake_parse_arguments(N "SCRIPTS" "" "ENVIRONMENT;REQUIRED_FILES;FIXTURES_REQUIRED" ${ARGN})
  set(_labels peer)
  if(N_SCRIPTS)
    list(APPEND _labels script)
  endif()
  find_program(ZELQA_NODE node REQUIRED)
  file(GLOB _files CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.test.mjs")
  foreach(_file ${_files})
    get_filename_component(_test "${_file}" NAME_WE)
    add_test(NAME ${name}.${_test}
             COMMAND bash "${PROJECT_SOURCE_DIR}/tests/testing/run_node_test.sh" "${ZELQA_NODE}" "${_file}"
             WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    set_tests_properties(${name}.${_test} PROPERTIES
      LABELS "${_labels}"
      TIMEOUT ${ZELQA_NODE_FILE_TIMEOUT}
      SKIP_RETURN_CODE ${ZELQA_SKIP_RETURN_CODE}
      ENVIRONMENT "${N_ENVIRONMENT}"
      REQUIRED_FILES "${N_REQUIRED_FILES}")
    if(N_FIXTURES_REQUIRED)
      set_tests_properties(${name}.${_test} PROPERTIES FIXTURES_REQUIRED "${N_FIXTURES_REQUIRED}")
    endif()
  endforeach()
endfunction()

# Discovers the tests of `target` (each named PREFIX + its case), which need
# the sshd peer with the SSH tests' account fixture and a Secret Service:
# labelled both peer and keyring. The discovery's property list cannot carry
# a list value, so the labels are set on the discovered tests by a file that
# CTest reads after the discovery's.
function(zelqa_discover_sshd_keyring_tests target prefix)
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}"
    PROPERTIES FIXTURES_REQUIRED ssh_accounts TIMEOUT ${ZELQA_TEST_CASE_TIMEOUT}
    DISCOVERY_TIMEOUT ${ZELQA_TEST_DISCOVERY_TIMEOUT})
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake"
       "set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"peer;keyring\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
endfunction()

# Marks `test` as one that runs the real tools on the one-machine Slurm
# cluster's node in the second fixture account's home, which the runner tests
# share: it needs the cluster fixture and its facts and holds that home and
# the node; only a hang reaches its limit.
#
# No test asks CTest for more than one processor, though some keep a few busy:
# CTest starts such a test only when that many of its slots are free at
# once, which among many short tests happens only when they have all run, so
# the longest tests of the suite came last, one after another.
function(zelqa_slurm_road_test test)
  set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED slurm_cluster)
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "ZELQA_SLURM_FACTS=${ZELQA_SLURM_FOLDER}/cluster.json")
  set_tests_properties(${test} PROPERTIES
    TIMEOUT 1800
    RESOURCE_LOCK "ssh_second_account_home;slurm_cluster_node")
endfunction()
