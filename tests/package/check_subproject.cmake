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
  # Beside the other tests of ctest -j, which are done long before it: this
  # test is the suite's longest.
  run(${CMAKE_COMMAND} --build "${build}" -j 6)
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

# The README's FetchContent snippet (section "Using liblogs in a project") as
# written, configured in a parent that defines its myapp first. Its URL is a
# placeholder that never serves liblogs, so the repository is this source
# tree's own, which carries the commit the snippet names; every other byte of
# it, the tag included, is the README's. With the snippet's Qt only.
if(QT_MAJOR STREQUAL "6")
  file(READ "${SOURCE_DIR}/README.md" readme)
  string(REGEX MATCH "```cmake\n([^`]*FetchContent_Declare[^`]*)```" block "${readme}")
  set(snippet "${CMAKE_MATCH_1}")
  if(NOT snippet MATCHES "GIT_REPOSITORY ([^ \n]+) GIT_TAG ([^ \n)]+)")
    message(FATAL_ERROR "README: no FetchContent_Declare with GIT_REPOSITORY and GIT_TAG found")
  endif()
  set(url "${CMAKE_MATCH_1}")
  set(tag "${CMAKE_MATCH_2}")
  execute_process(COMMAND ${GIT} -C "${SOURCE_DIR}" rev-parse --verify --quiet "${tag}^{commit}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${GIT} -C "${SOURCE_DIR}" rev-parse --is-shallow-repository
    OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 AND shallow STREQUAL "true")
    message(WARNING "README snippet: ${tag} is not in this shallow clone; its route is not checked here")
  elseif(NOT rc EQUAL 0)
    message(FATAL_ERROR "README snippet: GIT_TAG ${tag} names nothing in the repository")
  else()
    string(REPLACE "${url}" "file://${SOURCE_DIR}" snippet "${snippet}")
    set(parent "${WORK_DIR}/readme")
    file(WRITE "${parent}/CMakeLists.txt"
      "cmake_minimum_required(VERSION 3.16)\nproject(readme_parent LANGUAGES CXX)\nset(CMAKE_CXX_STANDARD 17)\n"
      "add_executable(myapp \"${SOURCE_DIR}/tests/package/consumer.cpp\")\n${snippet}")
    run(${CMAKE_COMMAND} -S "${parent}" -B "${parent}/build")
    run(${GIT} -C "${parent}/build/_deps/liblogs-src" rev-parse HEAD)
    string(STRIP "${last_output}" fetched)
    if(NOT fetched STREQUAL commit)
      message(FATAL_ERROR "README snippet: FetchContent checked out ${fetched}, not ${tag}")
    endif()
    message(STATUS "README snippet: configured as written, liblogs at ${tag}")
  endif()
endif()
