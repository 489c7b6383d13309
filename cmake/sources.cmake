# Sources are picked up by folder so that new modules need no edits here.
file(GLOB_RECURSE TW_CORE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/base/*.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/*.cpp
  ${CMAKE_SOURCE_DIR}/src/engine/*.cpp
  ${CMAKE_SOURCE_DIR}/src/local/*.cpp
  ${CMAKE_SOURCE_DIR}/src/agent/*.cpp
  ${CMAKE_SOURCE_DIR}/src/clients/*.cpp
  ${CMAKE_SOURCE_DIR}/src/formfill/*.cpp
  ${CMAKE_SOURCE_DIR}/src/server/*.cpp)

add_library(tw_core STATIC ${TW_CORE_SOURCES})
target_include_directories(tw_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(tw_core PUBLIC
  Boost::json Boost::url SQLite::SQLite3 OpenSSL::Crypto OpenSSL::SSL CURL::libcurl
  PkgConfig::JSC PkgConfig::LIBSECRET PkgConfig::ARCHIVE Threads::Threads)
if(SECCOMP_FOUND)
  target_link_libraries(tw_core PUBLIC PkgConfig::SECCOMP)
  target_compile_definitions(tw_core PUBLIC TW_HAVE_SECCOMP=1)
endif()
if(TW_TEST_HOOKS)
  target_compile_definitions(tw_core PUBLIC TW_TEST_HOOKS=1)
endif()

# Generated sources (embedded files, bundles) register themselves here.
file(GLOB TW_CMAKE_PARTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/parts/*.cmake)
foreach(part ${TW_CMAKE_PARTS})
  include(${part})
endforeach()

add_executable(tarnwheel2 ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(tarnwheel2 PRIVATE tw_core)
set_target_properties(tarnwheel2 PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# Unit tests: one executable per folder under tests/unit, labelled with the folder's name.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
file(GLOB TW_UNIT_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/tests/unit/*)
foreach(dir ${TW_UNIT_DIRS})
  if(IS_DIRECTORY ${dir})
    get_filename_component(label ${dir} NAME)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(srcs)
      add_executable(unit_${label} ${srcs})
      target_link_libraries(unit_${label} PRIVATE tw_core GTest::gtest GTest::gtest_main GTest::gmock)
      target_compile_definitions(unit_${label} PRIVATE
        TW_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TW_BINARY="$<TARGET_FILE:tarnwheel2>")
      # Test code is compiled, not optimised: most of a clean build is these files, and parsing
      # the same headers again; the library they test keeps its build type.
      target_compile_options(unit_${label} PRIVATE -O0)
      if(NOT TW_UNIT_PCH)
        set(TW_UNIT_PCH unit_${label})
        target_precompile_headers(unit_${label} PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                                  [["local/store.h"]])
      else()
        target_precompile_headers(unit_${label} REUSE_FROM ${TW_UNIT_PCH})
      endif()
      add_dependencies(unit_${label} tarnwheel2)
      # A hung test fails after five minutes instead of holding the whole run.
      gtest_discover_tests(unit_${label} PROPERTIES LABELS ${label} TIMEOUT 300 DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endforeach()

# End-to-end tests: node's test runner against the real binary.
if(NOT TW_SANITIZE)
  file(GLOB TW_E2E CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/e2e/*.test.mjs)
  foreach(t ${TW_E2E})
    get_filename_component(name ${t} NAME_WE)
    set(labels e2e)
    if(name MATCHES "^ui_")
      list(APPEND labels ui)
    endif()
    add_test(NAME e2e_${name} COMMAND node --test --test-reporter=spec ${t})
    set_tests_properties(e2e_${name} PROPERTIES LABELS "${labels}" TIMEOUT 300
      ENVIRONMENT "TW_BINARY=$<TARGET_FILE:tarnwheel2>;TW_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
  # The browser tests that need no stand-in state run once more against the real program.
  foreach(name ui_board ui_appearance ui_footer ui_runs ui_screens)
    add_test(NAME e2e_${name}_real
             COMMAND node --test --test-reporter=spec ${CMAKE_SOURCE_DIR}/tests/e2e/${name}.test.mjs)
    set_tests_properties(e2e_${name}_real PROPERTIES LABELS "e2e;ui" TIMEOUT 300
      ENVIRONMENT "TW_UI_BACKEND=real;TW_BINARY=$<TARGET_FILE:tarnwheel2>;TW_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endforeach()
endif()

# Benchmarks are built on request only.
file(GLOB TW_BENCH_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
foreach(b ${TW_BENCH_SRCS})
  get_filename_component(name ${b} NAME_WE)
  add_executable(bench_${name} EXCLUDE_FROM_ALL ${b})
  find_package(benchmark REQUIRED)
  target_link_libraries(bench_${name} PRIVATE tw_core benchmark::benchmark)
  list(APPEND TW_BENCHES bench_${name})
endforeach()
if(TW_BENCHES)
  add_custom_target(benches DEPENDS ${TW_BENCHES})
else()
  add_custom_target(benches)
endif()
