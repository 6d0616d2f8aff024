# Writes a C++ source defining zelvane_root_certificates[] from INPUT.
file(READ ${INPUT} content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
file(WRITE ${OUTPUT} "extern \"C\" const unsigned char zelvane_root_certificates[] = {${bytes} 0};\n")
file(APPEND ${OUTPUT} "extern \"C\" const unsigned long zelvane_root_certificates_size = ${size};\n")
