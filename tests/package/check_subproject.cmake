# SPDX-License-Identifier: MIT
# liblogs as a part of a parent project (tests/package/subproject): by
# add_subdirectory and by FetchContent from a local git repository holding the
# source as it is now. The parent's configure leaves its build type alone, its
# options reach the library, its install carries the library and the app runs
# from the install prefix.
# Variables: SOURCE_DIR (liblogs), WORK_DIR, QT_MAJOR, PACKAGE.
cmake_minimum_required(VERSION 3.16)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/scriptsupport.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# The source as it is now (tracked and new files), committed to a scratch repository.
find_program(GIT git REQUIRED)
set(repo "${WORK_DIR}/liblogs.git")
run(${GIT} -C "${SOURCE_DIR}" ls-files --cached --others --exclude-standard)
string(REPLACE "\n" ";" files "${last_output}")
foreach(f IN LISTS files)
  if(f AND EXISTS "${SOURCE_DIR}/${f}" AND NOT IS_DIRECTORY "${SOURCE_DIR}/${f}")
    get_filename_component(dir "${repo}/${f}" DIRECTORY)
    file(COPY "${SOURCE_DIR}/${f}" DESTINATION "${dir}")
  endif()
endforeach()
set(git_env -c user.name=liblogs -c user.email=liblogs@localhost -c init.defaultBranch=main)
run(${GIT} ${git_env} -C "${repo}" init -q)
run(${GIT} ${git_env} -C "${repo}" add -A)
run(${GIT} ${git_env} -C "${repo}" commit -q -m snapshot)

foreach(route add_subdirectory FetchContent)
  if(route STREQUAL "add_subdirectory")
    set(source "${SOURCE_DIR}")
  else()
    set(source "file://${repo}")
  endif()
  set(build "${WORK_DIR}/${route}/build")
  set(prefix "${WORK_DIR}/${route}/prefix")
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/package/subproject" -B "${build}"
      -DPARENT_ROUTE=${route} -DPARENT_LIBLOGS_SOURCE=${source} -DPARENT_QT_MAJOR=${QT_MAJOR})
  file(STRINGS "${build}/CMakeCache.txt" build_type REGEX "^CMAKE_BUILD_TYPE:")
  if(NOT build_type MATCHES "^CMAKE_BUILD_TYPE:[A-Z]+=$")
    message(FATAL_ERROR "${route}: the parent's build type was changed: ${build_type}")
  endif()
  file(GLOB_RECURSE defaults "${build}/*/maildefaults.h")
  file(READ "${defaults}" text)
  if(NOT text MATCHES "mail.parent.example")
    message(FATAL_ERROR "${route}: the parent's LIBLOGS_DEFAULT_SMTP_HOST did not reach the library")
  endif()
  run(${CMAKE_COMMAND} --build "${build}" -j 3) # beside the other tests of ctest -j
  install_build("${build}" "${prefix}")
  package_include_dir(include_dir ${PACKAGE})
  foreach(f bin/parentapp ${include_dir}/liblogs/version.h)
    if(NOT EXISTS "${prefix}/${f}")
      message(FATAL_ERROR "${route}: the parent's install lacks ${f}")
    endif()
  endforeach()
  file(GLOB libs "${prefix}/lib*/${PACKAGE}.so.*" "${prefix}/lib*/*/${PACKAGE}.so.*")
  if(NOT libs)
    message(FATAL_ERROR "${route}: the parent's install lacks ${PACKAGE}.so")
  endif()
  unset(ENV{LD_LIBRARY_PATH})
  run_consumer("${route} (installed)" "${prefix}/bin/parentapp")
  message(STATUS "${route}: the parent built, installed and ran liblogs")
endforeach()
