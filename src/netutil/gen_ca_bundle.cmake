# Writes OUT, a C++ source holding the public root certificates of Debian's ca-certificates
# package (the Mozilla set) as one PEM text. Run at build time; never downloads anything.
# The Mozilla folder is preferred over /etc/ssl/certs/ca-certificates.crt, which may also
# hold the build machine's own local authorities.
file(GLOB certs "${SRC_DIR}/*.crt")
list(SORT certs)
set(text "")
set(count 0)
if(certs)
  foreach(c IN LISTS certs)
    file(READ "${c}" t)
    string(APPEND text "${t}")
    if(NOT t MATCHES "\n$")
      string(APPEND text "\n")
    endif()
    math(EXPR count "${count} + 1")
  endforeach()
elseif(EXISTS "${SRC_FILE}")
  file(READ "${SRC_FILE}" text)
  set(count "?")
else()
  message(FATAL_ERROR "no root certificates in ${SRC_DIR} or ${SRC_FILE}: install ca-certificates")
endif()
# PEM is base64 with dashed armour lines; anything else would need escaping, and has no
# business in a root bundle.
string(REGEX MATCH "[^-A-Za-z0-9+/= \n]" bad "${text}")
if(NOT bad STREQUAL "")
  message(FATAL_ERROR "unexpected character in the root certificates")
endif()
string(REPLACE "\n" "\\n\"\n\"" body "${text}")
file(WRITE "${OUT}.tmp"
  "// Generated at build time from Debian's ca-certificates (${count} files). Do not edit.\n"
  "#include <cstddef>\n\n"
  "namespace vover::netutil {\n"
  "extern const char kEmbeddedCABundle[];\n"
  "extern const size_t kEmbeddedCABundleSize;\n"
  "const char kEmbeddedCABundle[] =\n\"${body}\";\n"
  "const size_t kEmbeddedCABundleSize = sizeof(kEmbeddedCABundle) - 1;\n"
  "}  // namespace vover::netutil\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
