# Checks that a shared library exports exactly the given names among its
# defined dynamic symbols. Absolute linker symbols are left aside, and so are
# the standard library's unique objects (type u: static objects of inline
# functions and inline variables in namespace std), which the toolchain
# exports whatever the visibility.
#   cmake -DNM=<nm> -DLIB=<library> -DEXPECTED=<name;name;...> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ ]+)$")
    set(type ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(type STREQUAL "u" AND name MATCHES "^_Z(Z|GVZ)?N(K)?St")
      continue()
    endif()
    if(NOT type STREQUAL "A")
      list(APPEND found ${name})
    endif()
  endif()
endforeach()
set(extra ${found})
list(REMOVE_ITEM extra ${EXPECTED})
set(missing ${EXPECTED})
if(found)
  list(REMOVE_ITEM missing ${found})
endif()
if(extra OR missing)
  message(FATAL_ERROR "${LIB}\n  exported but not part of the interface: ${extra}\n  missing: ${missing}")
endif()
list(LENGTH found n)
message(STATUS "${LIB}: exactly the ${n} names of the interface")
