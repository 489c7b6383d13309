# Time-zone names are checked against the operating system's zone database (/usr/share/zoneinfo).
find_package(date CONFIG REQUIRED)
target_link_libraries(tw_core PUBLIC date::date-tz)
target_compile_definitions(tw_core PUBLIC USE_OS_TZDB=1 HAS_REMOTE_API=0)
