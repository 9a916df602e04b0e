# SPDX-License-Identifier: MIT
# Fails when liblogs.so imports an unmangled symbol that android_c_imports.txt
# does not list, so a C library function Android lacks at API 23 cannot slip
# in unseen. Mangled C++ names and Qt's symbols are left out. Variables: NM, LIBRARY, LIST.
cmake_minimum_required(VERSION 3.16)
execute_process(COMMAND ${NM} -D --undefined-only "${LIBRARY}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed (${rc}): ${err}")
endif()
file(STRINGS "${LIST}" known REGEX "^[^#]")
string(REPLACE "\n" ";" lines "${out}")
set(unknown "")
foreach(line IN LISTS lines)
  if(line MATCHES "^ *[A-Za-z] ([^@ ]+)(@+([^ ]*))?")
    set(name "${CMAKE_MATCH_1}")
    set(version "${CMAKE_MATCH_3}")
    # Qt's own (qt_version_tag@Qt_5.15) come with Qt for Android.
    if(NOT name MATCHES "^_Z" AND NOT version MATCHES "^Qt_" AND NOT name IN_LIST known)
      list(APPEND unknown "${name}")
    endif()
  endif()
endforeach()
if(unknown)
  list(JOIN unknown "\n  " unknown)
  message(FATAL_ERROR "liblogs imports symbols not checked against Android's C library at API 23:\n  "
                      "${unknown}\nCheck each in bionic's headers, then list it in ${LIST} and README.md.")
endif()
message(STATUS "every import of ${LIBRARY} is listed")
