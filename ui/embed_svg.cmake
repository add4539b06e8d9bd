# Turns one SVG file into a C++ header holding it as a string constant
# kSvg_<NAME>. Run as: cmake -DIN=file.svg -DOUT=file_svg.h -DNAME=file -P embed_svg.cmake
file(READ "${IN}" content)
string(FIND "${content}" ")svg\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter )svg\"")
endif()
file(WRITE "${OUT}"
     "// Generated from ${NAME}.svg by embed_svg.cmake; do not edit.\n"
     "#pragma once\n"
     "static const char kSvg_${NAME}[] = R\"svg(${content})svg\";\n")
