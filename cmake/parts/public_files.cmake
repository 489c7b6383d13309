# The workbench files: everything under public/ is compiled into the program. The generated
# source lives in the build folder only.
#
# Included as a part: registers the generation step. Run with -P: writes the source.

if(CMAKE_SCRIPT_MODE_FILE)
  # cmake -DPUBLIC_DIR=... -DOUTPUT=... -P public_files.cmake
  file(GLOB_RECURSE files RELATIVE ${PUBLIC_DIR} ${PUBLIC_DIR}/*)
  list(SORT files)
  set(arrays "")
  set(table "")
  set(count 0)
  foreach(rel ${files})
    file(READ ${PUBLIC_DIR}/${rel} hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # A trailing zero keeps empty files legal C++.
    string(APPEND arrays "const unsigned char f${count}[] = {${bytes}0};\n")
    string(REPLACE "\\" "\\\\" quoted "${rel}")
    string(REPLACE "\"" "\\\"" quoted "${quoted}")
    string(APPEND table "    {\"${quoted}\", f${count}, ${size}},\n")
    math(EXPR count "${count} + 1")
  endforeach()
  set(text "// Generated from public/ at build time; do not edit.\n")
  string(APPEND text "#include \"server/public_files.h\"\n\nnamespace tw::server {\nnamespace {\n")
  string(APPEND text "${arrays}")
  string(APPEND text "const EmbeddedFile kTable[] = {\n${table}    {nullptr, nullptr, 0},\n};\n")
  string(APPEND text "}  // namespace\n\n")
  string(APPEND text "std::span<const EmbeddedFile> publicFiles() {\n")
  string(APPEND text "  return {kTable, ${count}};\n}\n\n}  // namespace tw::server\n")
  file(WRITE ${OUTPUT}.tmp "${text}")
  file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
  file(REMOVE ${OUTPUT}.tmp)
  return()
endif()

set(TW_PUBLIC_DIR ${CMAKE_SOURCE_DIR}/public)
set(TW_PUBLIC_CPP ${CMAKE_BINARY_DIR}/generated/public_files_data.cpp)
file(GLOB_RECURSE TW_PUBLIC_INPUTS CONFIGURE_DEPENDS ${TW_PUBLIC_DIR}/*)
# The list of names is itself an input, so that a removed file regenerates the source too.
set(TW_PUBLIC_MANIFEST ${CMAKE_BINARY_DIR}/generated/public_files.list)
string(REPLACE ";" "\n" _tw_public_list "${TW_PUBLIC_INPUTS}")
file(CONFIGURE OUTPUT ${TW_PUBLIC_MANIFEST} CONTENT "${_tw_public_list}\n")
add_custom_command(
  OUTPUT ${TW_PUBLIC_CPP}
  COMMAND ${CMAKE_COMMAND} -DPUBLIC_DIR=${TW_PUBLIC_DIR} -DOUTPUT=${TW_PUBLIC_CPP}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${TW_PUBLIC_INPUTS} ${TW_PUBLIC_MANIFEST} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding public/"
  VERBATIM)
target_sources(tw_core PRIVATE ${TW_PUBLIC_CPP})
