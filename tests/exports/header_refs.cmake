# Writes OUTPUT, a C++ source that takes the address of every operation the
# public header HEADER declares, so that its object file refers to exactly the
# symbols the header promises, under their linkage: C names for the plain
# operations, C++ names for the throwing ones.  A declaration starts a line
# with its return type and names the function before the first '(' (comments
# and continued parameter lists start with a blank); every such line counts,
# whatever the name, so that a declared function the library does not export
# shows as missing.
#
#   cmake -DHEADER=fits_public.h -DOUTPUT=header_refs.cpp -P header_refs.cmake
file(STRINGS ${HEADER} declarations REGEX "^[A-Za-z_][^(;]*\\(")
set(entries "")
foreach(line IN LISTS declarations)
    if(NOT line MATCHES "^[A-Za-z_][^(;]*[ *&]([A-Za-z_][A-Za-z0-9_]*)\\(")
        message(FATAL_ERROR "no operation name in: ${line}")
    endif()
    string(APPEND entries "    reinterpret_cast<fits_symbol>(&${CMAKE_MATCH_1}),\n")
endforeach()
if(entries STREQUAL "")
    message(FATAL_ERROR "${HEADER} declares no operation")
endif()
file(WRITE ${OUTPUT}.new "// Generated from fits_public.h by header_refs.cmake: one entry per declaration.
#include \"fits_public.h\"

using fits_symbol = void (*)();
extern const fits_symbol fits_header_declarations[];
const fits_symbol fits_header_declarations[] = {
${entries}};
")
# Rewritten only when the declarations change, so the build stays quiet.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUTPUT}.new ${OUTPUT})
file(REMOVE ${OUTPUT}.new)
