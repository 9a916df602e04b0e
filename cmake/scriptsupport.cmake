# SPDX-License-Identifier: MIT
# Helpers of the check scripts run with cmake -P.

# run(command...): runs it, stops the script with its output when it fails,
# and leaves its standard output in last_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# install_build(build prefix): a build tree installed as a user installs it.
function(install_build build prefix)
  run(${CMAKE_COMMAND} --install "${build}" --prefix "${prefix}")
endfunction()

# run_consumer(what command...): runs a build of tests/package/consumer.cpp,
# which prints the library's version text and nothing else.
function(run_consumer what)
  run(${ARGN})
  if(NOT last_output STREQUAL "consumer 1.0.23\n")
    message(FATAL_ERROR "unexpected output of the ${what} consumer: '${last_output}'")
  endif()
endfunction()

# package_include_dir(out package): the installed include folder, relative to
# the prefix, that holds liblogs/ (include for liblogs, include/liblogs-qt6 for
# liblogs-qt6).
function(package_include_dir out package)
  if(package STREQUAL "liblogs")
    set(${out} include PARENT_SCOPE)
  else()
    set(${out} include/${package} PARENT_SCOPE)
  endif()
endfunction()
