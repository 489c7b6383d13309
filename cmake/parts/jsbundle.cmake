# The code-step transform bundle: sucrase + acorn from tools/js, bundled with esbuild at build time
# (tools/js/bundle.mjs) and embedded into tw_core as a C++ string. The bundle is generated into the
# build folder only.
set(TW_JS_DIR ${CMAKE_SOURCE_DIR}/tools/js)
set(TW_JSBUNDLE_DIR ${CMAKE_BINARY_DIR}/generated/jsbundle)
set(TW_JSBUNDLE_JS ${TW_JSBUNDLE_DIR}/transform.js)
set(TW_JSBUNDLE_CPP ${TW_JSBUNDLE_DIR}/transform_bundle.cpp)
file(GLOB TW_JSBUNDLE_SOURCES CONFIGURE_DEPENDS ${TW_JS_DIR}/src/*.js)

find_program(TW_NODE node REQUIRED)

# Turns the bundle into a raw string literal; esbuild writes ASCII only (charset ascii). Its digest
# names the bundle in the compile cache.
file(WRITE ${TW_JSBUNDLE_DIR}/embed.cmake [=[
file(READ ${IN} content)
string(FIND "${content}" ")tw_bundle\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "bundle contains the raw string delimiter")
endif()
string(SHA256 digest "${content}")
file(WRITE ${OUT} "// Generated from tools/js/src by esbuild; do not edit.\n#include <cstddef>\nnamespace tw::engine {\nextern const char kTransformBundle[];\nextern const std::size_t kTransformBundleSize;\nextern const char kTransformBundleDigest[];\nconst char kTransformBundle[] = R\"tw_bundle(${content})tw_bundle\";\nconst std::size_t kTransformBundleSize = sizeof(kTransformBundle) - 1;\nconst char kTransformBundleDigest[] = \"${digest}\";\n}\n")
]=])

add_custom_command(
  OUTPUT ${TW_JSBUNDLE_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TW_JSBUNDLE_DIR}
  COMMAND ${TW_NODE} ${TW_JS_DIR}/bundle.mjs ${TW_JSBUNDLE_JS}
  COMMAND ${CMAKE_COMMAND} -DIN=${TW_JSBUNDLE_JS} -DOUT=${TW_JSBUNDLE_CPP} -P ${TW_JSBUNDLE_DIR}/embed.cmake
  DEPENDS ${TW_JSBUNDLE_SOURCES} ${TW_JS_DIR}/bundle.mjs ${TW_JS_DIR}/package-lock.json ${TW_JSBUNDLE_DIR}/embed.cmake
  WORKING_DIRECTORY ${TW_JS_DIR}
  COMMENT "Bundling the code-step transformer (run tools/setup.sh if esbuild is missing)"
  VERBATIM)
target_sources(tw_core PRIVATE ${TW_JSBUNDLE_CPP})
