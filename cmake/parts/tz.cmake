# Time zones: the operating system's zone database first (through date/tz), then the program's own
# copy, generated at build time from the tzdata package and compiled in, for systems that lack a
# name (or the whole database).
find_package(date CONFIG REQUIRED)
target_link_libraries(tw_core PUBLIC date::date-tz)
target_compile_definitions(tw_core PUBLIC USE_OS_TZDB=1 HAS_REMOTE_API=0)

set(TW_ZONEINFO_DIR "/usr/share/zoneinfo" CACHE PATH "zone database of the tzdata package")
if(NOT EXISTS ${TW_ZONEINFO_DIR}/tzdata.zi)
  message(FATAL_ERROR "${TW_ZONEINFO_DIR}/tzdata.zi is missing: install the tzdata package")
endif()
add_executable(tw_tzgen ${CMAKE_SOURCE_DIR}/tools/tzgen/tzgen.cpp)
set(TW_ZONES_CPP ${CMAKE_BINARY_DIR}/generated/zones/built_in_zones.cpp)
add_custom_command(
  OUTPUT ${TW_ZONES_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/zones
  COMMAND tw_tzgen ${TW_ZONEINFO_DIR} ${TW_ZONES_CPP}
  DEPENDS tw_tzgen ${TW_ZONEINFO_DIR}/tzdata.zi
  COMMENT "Building the zone database into the program"
  VERBATIM)
target_sources(tw_core PRIVATE ${TW_ZONES_CPP})
