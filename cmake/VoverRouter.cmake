# The router build: small and self-contained. Link-time optimisation with unused sections
# dropped, static libstdc++ and libgcc, packed relative relocations where the linker has them,
# and the C library linked as VOVER_STATIC_LINK says.
include(CheckLinkerFlag)

set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" VOVER_HAVE_RELR)
if(VOVER_HAVE_RELR)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()
# A static link takes libstdc++ and libgcc statically anyway; g++ given -static-libstdc++
# beside -static-pie even links the C library dynamically.
if(VOVER_STATIC_LINK STREQUAL "static-pie")
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fPIE)
  add_link_options(-static-pie)
elseif(VOVER_STATIC_LINK STREQUAL "static")
  add_link_options(-static)
elseif(VOVER_STATIC_LINK STREQUAL "")
  add_link_options(-static-libstdc++ -static-libgcc)
else()
  message(FATAL_ERROR "VOVER_STATIC_LINK: static-pie, static or empty, not ${VOVER_STATIC_LINK}")
endif()
