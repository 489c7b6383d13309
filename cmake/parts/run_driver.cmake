# Test-only program that drives the store directly: runs for the crash loop, saved drafts for
# the browser tests against the real program (tests/e2e).
add_executable(tw_run_driver ${CMAKE_SOURCE_DIR}/tests/e2e/run_driver.cpp)
target_link_libraries(tw_run_driver PRIVATE tw_core)
set_target_properties(tw_run_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
