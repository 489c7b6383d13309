# The arXiv step reads Atom feeds with Expat.
find_package(EXPAT REQUIRED)
target_link_libraries(tw_core PUBLIC EXPAT::EXPAT)
