# Build-time script: writes the text file INPUT into the C++ source OUTPUT as the constant
# `const std::string_view NAMESPACE::SYMBOL`, so that the program reads no file for it at run time.
#   cmake -DINPUT=<file> -DOUTPUT=<.cpp> -DNAMESPACE=<ns> -DSYMBOL=<name> -P embed_text.cmake
# The output is rewritten only when its content changes, so an unchanged file causes no
# recompilation.
file(READ ${INPUT} _hex HEX)
# One literal a byte ("\\x28" "\\x66"), as a hex escape would take the digits after it.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\"\\\\x\\1\" " _bytes "${_hex}")
# A line of the file is a line of the literal.
string(REPLACE "\"\\x0a\" " "\"\\x0a\"\n" _bytes "${_bytes}")
get_filename_component(_name ${INPUT} NAME)
file(WRITE ${OUTPUT}.new
  "// Generated from ${_name} at build time. Do not edit.\n"
  "#include <string_view>\n\n"
  "namespace ${NAMESPACE} {\nnamespace {\n\n"
  "constexpr char kText[] =\n${_bytes};\n\n"
  "}  // namespace\n\n"
  "extern const std::string_view ${SYMBOL};\n"
  "const std::string_view ${SYMBOL}(kText, sizeof kText - 1);\n\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
