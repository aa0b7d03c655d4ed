# Turns the status page into a C++ constant: a raw string would break on ")\"" inside it,
# so the bytes go in as a hex array.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR n "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUT} "// Generated from page.html at build time.\n#include <string_view>\nnamespace kelm::web {\nstatic const char kPageBytes[] = {${body} 0};\nextern const std::string_view kStatusPage{kPageBytes, ${n}};\n}\n")
