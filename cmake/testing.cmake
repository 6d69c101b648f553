# GoogleTest, and kvx_add_test(name SOURCES ... LIBS ...) for test folders.
if(KVX_GTEST_FROM_SOURCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
    add_library(GTest::gtest_main ALIAS gtest_main)
    add_library(GTest::gmock ALIAS gmock)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
# gtest_main supplies main() to test programs that do not define their own.
set(KVX_GTEST_LIBS GTest::gtest GTest::gmock GTest::gtest_main)
include(GoogleTest)

# One precompiled header of GoogleTest and the standard headers the tests
# use, built once and shared by every test program: parsing gtest and gmock
# again in each test source is most of the suite's build time.
add_executable(kvx_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(kvx_test_pch PRIVATE ${KVX_GTEST_LIBS})
target_precompile_headers(kvx_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic> <chrono> <cstdint> <cstring>
  <fstream> <mutex> <random> <string> <thread> <vector>)

# Tests of the public interface link LIBS korvexu; tests of the library's
# internals link korvexu_static (its own copy of the library's tables). The
# test binaries sit beside the library and its modules.
function(kvx_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  # A test whose sources are still being written is left out with a warning
  # on a developer's machine; in CI it is an error.
  foreach(src ${T_SOURCES})
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      if(DEFINED ENV{CI})
        message(FATAL_ERROR "test ${name}: missing source ${src}")
      endif()
      message(WARNING "test ${name} left out: missing source ${src}")
      return()
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_precompile_headers(${name} REUSE_FROM kvx_test_pch)
  foreach(src ${T_SOURCES})
    if(src MATCHES "\\.c$")
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${KVX_GTEST_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE KVX_TEST_BIN_DIR="${KVX_OUTPUT_DIR}"
    KVX_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Every process of a user that starts the library shares its named
  # low-priority gate; a test that starts it, or runs a host that does, must
  # not run beside another such test, which could close the gate under it.
  # Tests of a folder whose sources start the library (an opening or starting
  # entry point, the internal start, the gate itself, the kvx host) take a
  # ctest resource lock; all others run in parallel.
  file(GLOB folder_sources ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h
    ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(lock "")
  foreach(f ${folder_sources})
    file(STRINGS ${f} starts REGEX
      "KVX_(Initialize|Open|DeleteFile|RenameFile|GetFileAttributes)|kvx::(Initialize|InitLibrary|LowPrioEvent)|LowPrioEvent\\(|/kvx\"")
    if(starts)
      set(lock RESOURCE_LOCK kvx_low_prio_gate)
      break()
    endif()
  endforeach()
  # Each test is labelled with its program, so that a run can pick programs
  # (ctest -L), as CI's ThreadSanitizer stage does.
  gtest_discover_tests(${name} WORKING_DIRECTORY ${KVX_OUTPUT_DIR} DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${name} ${lock})
endfunction()
