# Run as a script: writes the bytes of IN as a C array named SYM into OUT.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" body "${body}")
file(WRITE ${OUT} "/* generated from ${IN} */\n__attribute__((visibility(\"hidden\"))) const unsigned char ${SYM}[] = {\n${body}0x00};\n__attribute__((visibility(\"hidden\"))) const unsigned long ${SYM}_size = ${size};\n")
