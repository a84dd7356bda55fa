# vover_static_deps(PREFIXES): OpenSSL, c-ares and zlib as imported static libraries from the
# prefixes scripts/router-build.sh made (no search of the system's own libraries).
function(vover_static_deps prefixes)
  foreach(lib ssl crypto cares z)
    unset(found)
    foreach(p ${prefixes})
      if(EXISTS ${p}/lib/lib${lib}.a)
        set(found ${p})
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "lib${lib}.a is in none of: ${prefixes}")
    endif()
    set(${lib}_prefix ${found})
  endforeach()
  find_package(Threads REQUIRED)
  add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
  set_target_properties(OpenSSL::Crypto PROPERTIES
    IMPORTED_LOCATION ${crypto_prefix}/lib/libcrypto.a
    INTERFACE_INCLUDE_DIRECTORIES ${crypto_prefix}/include
    INTERFACE_LINK_LIBRARIES "Threads::Threads")
  add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
  set_target_properties(OpenSSL::SSL PROPERTIES
    IMPORTED_LOCATION ${ssl_prefix}/lib/libssl.a
    INTERFACE_INCLUDE_DIRECTORIES ${ssl_prefix}/include
    INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
  add_library(PkgConfig::CARES STATIC IMPORTED GLOBAL)
  set_target_properties(PkgConfig::CARES PROPERTIES
    IMPORTED_LOCATION ${cares_prefix}/lib/libcares.a
    INTERFACE_INCLUDE_DIRECTORIES ${cares_prefix}/include
    INTERFACE_COMPILE_DEFINITIONS CARES_STATICLIB)
  add_library(ZLIB::ZLIB STATIC IMPORTED GLOBAL)
  set_target_properties(ZLIB::ZLIB PROPERTIES
    IMPORTED_LOCATION ${z_prefix}/lib/libz.a
    INTERFACE_INCLUDE_DIRECTORIES ${z_prefix}/include)
endfunction()
