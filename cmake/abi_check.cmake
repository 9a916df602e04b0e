# SPDX-License-Identifier: MIT
# The exported ABI of a liblogs build against the baseline kept in abi/.
# cmake -DBUILD_DIR=<build> -DPACKAGE=liblogs|liblogs-qt6 -DLIBRARY=<built .so>
#       -DBASELINE=<abi/....abi> -DWORK_DIR=<scratch> [-DMODE=check|baseline]
#       [-DSUPPRESSIONS=<file>] -P abi_check.cmake
# Only the types of the installed public headers count: the build is installed
# into a scratch prefix and abidw reads those headers (--headers-dir).
cmake_minimum_required(VERSION 3.16)

if(NOT MODE)
  set(MODE check)
endif()
set(regenerate "make abi-baseline (or cmake --build ${BUILD_DIR} --target abi-baseline)")

if(MODE STREQUAL "check" AND NOT EXISTS "${BASELINE}")
  # The test's SKIP_REGULAR_EXPRESSION matches this line.
  message("abi_check: SKIP no baseline ${BASELINE}; make one with ${regenerate}")
  return()
endif()

find_program(ABIDW abidw)
find_program(ABIDIFF abidiff)
if(NOT ABIDW OR NOT ABIDIFF)
  message(FATAL_ERROR "abidw and abidiff (Debian: abigail-tools) are needed")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/scriptsupport.cmake)
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
install_build("${BUILD_DIR}" "${prefix}")
package_include_dir(include_dir ${PACKAGE})
set(headers "${prefix}/${include_dir}/liblogs")

# No paths of this machine in the XML, so a baseline made elsewhere compares.
set(current "${WORK_DIR}/${PACKAGE}.abi")
run(${ABIDW} --headers-dir "${headers}" --drop-private-types
    --no-corpus-path --no-comp-dir-path --short-locs --out-file "${current}" "${LIBRARY}")

if(MODE STREQUAL "baseline")
  configure_file("${current}" "${BASELINE}" COPYONLY)
  message(STATUS "ABI baseline written: ${BASELINE}")
  return()
endif()

set(suppress)
if(SUPPRESSIONS AND EXISTS "${SUPPRESSIONS}")
  set(suppress --suppressions "${SUPPRESSIONS}")
endif()
execute_process(COMMAND ${ABIDIFF} ${suppress} "${BASELINE}" "${current}"
  RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE err)
# abidiff's status is a bit set: 1 error, 2 usage, 4 a change, 8 an incompatible change.
if(rc EQUAL 0)
  message(STATUS "${PACKAGE}: ABI as in ${BASELINE}")
  return()
endif()
# New functions and variables beside the released ones are a new minor
# version, which the baseline of the release still describes: the check then
# looks at everything else (a changed type, a removed or changed function).
if(rc MATCHES "^[0-9]+$" AND NOT rc LESS 4)
  execute_process(COMMAND ${ABIDIFF} ${suppress} --no-added-syms "${BASELINE}" "${current}"
    RESULT_VARIABLE rc_kept OUTPUT_VARIABLE report_kept ERROR_VARIABLE err_kept)
  if(rc_kept EQUAL 0)
    message(STATUS "${PACKAGE}: the ABI of ${BASELINE} with additions only (a new minor version):\n${report}")
    return()
  endif()
  set(rc ${rc_kept})
  set(report "${report_kept}")
  set(err "${err_kept}")
endif()
if(NOT rc MATCHES "^[0-9]+$" OR rc LESS 4)
  message(FATAL_ERROR "abidiff failed (${rc}): ${err}")
endif()
math(EXPR incompatible "${rc} & 8")
if(incompatible)
  set(what "an incompatible ABI change: a new major version and SOVERSION")
else()
  # abidiff rates a data member added into padding as compatible; our policy
  # does not (docs/versions-and-abi.md, "Versions and ABI policy").
  set(what "an ABI change: new functions alone are a new minor version, a changed type (a member added to a class) a new major version and SOVERSION")
endif()
message(FATAL_ERROR "${PACKAGE}: ${what} against ${BASELINE}\n${report}${err}\n"
  "If the change is meant, raise the version (docs/versions-and-abi.md) and "
  "regenerate the baseline with ${regenerate}.")
