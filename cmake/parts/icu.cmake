# Unicode general categories (printable runes in quoted values, letters and marks in file names).
find_package(ICU 70 REQUIRED COMPONENTS uc)
target_link_libraries(tw_core PUBLIC ICU::uc)
