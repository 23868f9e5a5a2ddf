# Compares the dynamic symbols that the shared library LIBRARY defines with
# those that REFS, an archive referring to every declaration of the public
# header, needs: the library exports the header's operations and nothing else.
#
#   cmake -DNM=nm -DLIBRARY=libfits_public.so -DREFS=libfits_header_refs.a -P check_exports.cmake

# The names in the third column of nm's lines.
function(symbol_names out)
    execute_process(COMMAND ${NM} ${ARGN} OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "[^\n]+" lines "${listing}")
    set(names "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^[0-9a-fA-F ]* [A-Za-z] ([^ ]+)$")
            list(APPEND names ${CMAKE_MATCH_1})
        endif()
    endforeach()
    list(SORT names)
    list(REMOVE_DUPLICATES names)
    set(${out} ${names} PARENT_SCOPE)
endfunction()

symbol_names(exported -D --defined-only ${LIBRARY})
symbol_names(needed -u ${REFS})
# The sanitizers' instrumentation of the archive refers to their runtime.
list(FILTER needed EXCLUDE REGEX "^(__|_GLOBAL_OFFSET_TABLE_$)")

set(extra ${exported})
list(REMOVE_ITEM extra ${needed})
set(missing ${needed})
list(REMOVE_ITEM missing ${exported})
list(LENGTH needed declared)
if(extra OR missing)
    set(report "")
    foreach(kind extra missing)
        foreach(name IN LISTS ${kind})
            execute_process(COMMAND c++filt ${name} OUTPUT_VARIABLE readable OUTPUT_STRIP_TRAILING_WHITESPACE)
            string(APPEND report "\n  ${kind}: ${readable}")
        endforeach()
    endforeach()
    message(FATAL_ERROR "the exports of ${LIBRARY} differ from the ${declared} declarations of the header"
        " (extra: exported but not declared; missing: declared but not exported):${report}")
endif()
message(STATUS "${LIBRARY} exports exactly the ${declared} operations the header declares")
