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
set(ZELQA_TEST_CASE_TIMEOUT 600)
# A Node test file: above a hang of one of its tests (TEST_LIMIT of
# tests/testing/limits.mjs) plus the others run on a busy machine.
set(ZELQA_NODE_FILE_TIMEOUT 900)
# Listing a test program's cases at build time, beside a loaded build.
set(ZELQA_TEST_DISCOVERY_TIMEOUT 300)
function(zelqa_test_dir name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_unit ${_all})
  foreach(_label gui keyring peer)
    file(GLOB _labelled CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_${_label}_test.cpp")
    if(_labelled)
      list(REMOVE_ITEM _unit ${_labelled})
      _zelqa_test_binary(${name} ${_label} "${_labelled}" "${T_DEPS}")
    endif()
  endforeach()
  if(_unit)
    _zelqa_test_binary(${name} unit "${_unit}" "${T_DEPS}")
  endif()
endfunction()

function(_zelqa_test_binary name label sources deps)
  set(_target zelqa_test_${name}_${label})
  add_executable(${_target} ${sources})
  target_link_libraries(${_target} PRIVATE ${deps} zelqa_testing GTest::gtest GTest::gmock GTest::gtest_main)
  add_dependencies(${_target} zelqa)
  gtest_discover_tests(${_target}
    TEST_PREFIX "${name}."
    PROPERTIES LABELS "${label}" TIMEOUT ${ZELQA_TEST_CASE_TIMEOUT}
    ENVIRONMENT "ZELQA_EXE=$<TARGET_FILE:zelqa>"
    # A disabled test is a helper that another test starts in a process of its
    # own; it is not a test of its own.
    TEST_FILTER "-*.DISABLED_*"
    DISCOVERY_TIMEOUT ${ZELQA_TEST_DISCOVERY_TIMEOUT})
endfunction()

# Node test files of a test folder (*.test.mjs, Node's own test runner): each
# file is the CTest test <name>.<file>, labelled peer, run from the folder.
#   zelqa_node_tests(name ENVIRONMENT list REQUIRED_FILES list
#                    [FIXTURES_REQUIRED fixtures])
function(zelqa_node_tests name)
  cmake_parse_arguments(N "" "" "ENVIRONMENT;REQUIRED_FILES;FIXTURES_REQUIRED" ${ARGN})
  find_program(ZELQA_NODE node REQUIRED)
  file(GLOB _files CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.test.mjs")
  foreach(_file ${_files})
    get_filename_component(_test "${_file}" NAME_WE)
    add_test(NAME ${name}.${_test}
             COMMAND "${ZELQA_NODE}" --test --test-reporter=spec "${_file}"
             WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    set_tests_properties(${name}.${_test} PROPERTIES
      LABELS peer
      TIMEOUT ${ZELQA_NODE_FILE_TIMEOUT}
      ENVIRONMENT "${N_ENVIRONMENT}"
      REQUIRED_FILES "${N_REQUIRED_FILES}")
    if(N_FIXTURES_REQUIRED)
      set_tests_properties(${name}.${_test} PROPERTIES FIXTURES_REQUIRED "${N_FIXTURES_REQUIRED}")
    endif()
  endforeach()
endfunction()
