# SPDX-License-Identifier: MIT
# Compiles each installed public header on its own, as the first include of a
# file, under the flags of strict Qt projects (KDE's among them): no Qt
# keywords, no implicit casts from ASCII, every warning an error.
# Variables: BUILD_DIR, PACKAGE, WORK_DIR, CXX, PKG_CONFIG_EXTRA_PATH.
cmake_minimum_required(VERSION 3.16)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/scriptsupport.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
install_build("${BUILD_DIR}" "${prefix}")
file(GLOB_RECURSE pc_file "${prefix}/*/${PACKAGE}.pc")
get_filename_component(pc_dir "${pc_file}" DIRECTORY)

# Qt's include folders come from the package's .pc (its Requires); they are
# system folders here: the flags judge our headers, not Qt's.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${pc_dir}${PKG_CONFIG_EXTRA_PATH}")
run(${PKG_CONFIG} --cflags-only-I ${PACKAGE})
string(STRIP "${last_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
set(include_flags)
set(own_include)
foreach(flag IN LISTS pc_flags)
  string(REGEX REPLACE "^-I" "" dir "${flag}")
  get_filename_component(dir "${dir}" REALPATH)
  if(dir MATCHES "^${prefix}")
    list(APPEND include_flags "-I${dir}")
    set(own_include "${dir}")
  else()
    list(APPEND include_flags -isystem "${dir}")
  endif()
endforeach()

file(GLOB headers RELATIVE "${own_include}" "${own_include}/liblogs/*.h")
if(NOT headers)
  message(FATAL_ERROR "no headers installed below ${own_include}/liblogs")
endif()
set(failed)
foreach(header IN LISTS headers)
  get_filename_component(name "${header}" NAME_WE)
  set(source "${WORK_DIR}/include_${name}.cpp")
  file(WRITE "${source}" "#include <${header}>\n")
  execute_process(COMMAND ${CXX} -std=c++17 -fPIC -fsyntax-only
      -DQT_NO_KEYWORDS -DQT_NO_CAST_FROM_ASCII -Wall -Wextra -Wpedantic -Werror
      ${include_flags} "${source}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(STATUS "${header}: compiles on its own")
  else()
    message("${header}: does not compile on its own\n${out}${err}")
    list(APPEND failed "${header}")
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "headers of ${PACKAGE} that fail: ${failed}")
endif()
