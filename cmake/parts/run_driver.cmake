# Test-only program that drives runs through the store for the crash loop (tests/e2e).
add_executable(tw_run_driver ${CMAKE_SOURCE_DIR}/tests/e2e/run_driver.cpp)
target_link_libraries(tw_run_driver PRIVATE tw_core)
set_target_properties(tw_run_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
