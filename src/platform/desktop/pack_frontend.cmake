# Packs frontend/dist into a GResource C source.
# cmake -DDIST=<dist> -DOUT=<file.c> -DCOMPILER=<glib-compile-resources> -P pack_frontend.cmake
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
if(NOT files)
  message(FATAL_ERROR "the front end is not built: ${DIST} is empty")
endif()
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/vesk/app\">\n")
foreach(f ${files})
  string(APPEND xml "    <file>${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT}.xml "${xml}")
execute_process(COMMAND ${COMPILER} --sourcedir=${DIST} --generate-source --target=${OUT} ${OUT}.xml
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed")
endif()
