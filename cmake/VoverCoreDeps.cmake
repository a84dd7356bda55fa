# The core-only build (the cross target) has no target builds of the packaged libraries: the
# header-only ones are taken from the host's /usr/include through a folder of links (adding
# /usr/include itself would shadow the target's C library headers), GoogleTest is built from
# Debian's source package, and zlib is left out.
set(xinc ${CMAKE_BINARY_DIR}/xinclude)
file(MAKE_DIRECTORY ${xinc})
foreach(d fmt nlohmann CLI boost)
  if(NOT EXISTS ${xinc}/${d})
    file(CREATE_LINK /usr/include/${d} ${xinc}/${d} SYMBOLIC)
  endif()
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE ${xinc})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${xinc})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 INTERFACE ${xinc})
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers INTERFACE ${xinc})
find_package(Threads REQUIRED)
# GCC 12 reports false -Wrestrict positives inside std::string on this target.
add_compile_options(-Wno-restrict)
# 64-bit atomics need libatomic on MIPS32.
link_libraries(-latomic)

if(VOVER_TESTS)
  enable_testing()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)
endif()
