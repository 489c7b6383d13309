# Fuzz targets under tests/fuzz: bounded mutation runs inside GoogleTest (label "fuzz"), so that
# the sanitizer build runs them in CI for a few seconds each.
file(GLOB TW_FUZZ_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/*.cpp)
if(TW_FUZZ_SRCS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(fuzz_server ${TW_FUZZ_SRCS})
  target_link_libraries(fuzz_server PRIVATE tw_core GTest::gtest GTest::gtest_main)
  add_test(NAME fuzz_server COMMAND fuzz_server)
  set_tests_properties(fuzz_server PROPERTIES LABELS fuzz TIMEOUT 120
    ENVIRONMENT "TW_FUZZ_SECONDS=3")
endif()
