# Turns a binary file into a C++ source that defines `std::span<const unsigned char> SYMBOL()`.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n#include <span>\n\nnamespace {\nconst unsigned char data[] = {\n${bytes}};\n}\n\nstd::span<const unsigned char> ${SYMBOL}() { return data; }\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
