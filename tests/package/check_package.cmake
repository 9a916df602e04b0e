# Installs the build trees into one scratch prefix, then builds and runs a
# consumer of every liblogs package found there, through its CMake package and
# through its pkg-config file. Two builds (Qt 5 and Qt 6) show that their
# installs live side by side.
# Variables: BUILD_DIRS (a list; empty entries are skipped), SOURCE_DIR,
# WORK_DIR, CXX, CXX_FLAGS, TOOLCHAIN, EMULATOR.
cmake_minimum_required(VERSION 3.16)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(builds 0)
foreach(build_dir IN LISTS BUILD_DIRS)
  if(build_dir)
    run(${CMAKE_COMMAND} --install "${build_dir}" --prefix "${prefix}")
    math(EXPR builds "${builds} + 1")
  endif()
endforeach()

# One package per build: liblogs (Qt 5), liblogs-qt6 (Qt 6).
file(GLOB packages RELATIVE "${prefix}" "${prefix}/*/cmake/liblogs*" "${prefix}/*/*/cmake/liblogs*")
list(LENGTH packages package_count)
if(NOT package_count EQUAL builds)
  message(FATAL_ERROR "${builds} builds installed, packages found: ${packages}")
endif()

foreach(package_dir IN LISTS packages)
  get_filename_component(package "${package_dir}" NAME)
  if(package MATCHES "-qt([0-9]+)$")
    set(qt_major ${CMAKE_MATCH_1})
    set(include_dir "include/${package}")
  else()
    set(qt_major 5)
    set(include_dir "include")
  endif()
  foreach(f ${include_dir}/liblogs/classlogs.h ${include_dir}/liblogs/smtpmailer.h
            ${include_dir}/liblogs/liblogs_export.h
            ${package_dir}/${package}Config.cmake ${package_dir}/${package}ConfigVersion.cmake)
    if(NOT EXISTS "${prefix}/${f}")
      message(FATAL_ERROR "not installed: ${f}")
    endif()
  endforeach()
  file(GLOB_RECURSE pc_files "${prefix}/*/${package}.pc")
  if(NOT pc_files)
    message(FATAL_ERROR "${package}.pc not installed")
  endif()
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  file(GLOB_RECURSE so_files "${prefix}/*/${package}.so")
  if(NOT so_files)
    message(FATAL_ERROR "${package}.so not installed")
  endif()
  list(GET so_files 0 so_file)
  get_filename_component(lib_dir "${so_file}" DIRECTORY)

  # The consumer refuses to compile against another Qt than its package's.
  set(consumer_flags "${CXX_FLAGS} -DLIBLOGS_CONSUMER_QT_MAJOR=${qt_major}")
  set(work "${WORK_DIR}/${package}")
  set(cmake_args -DCMAKE_PREFIX_PATH=${prefix} -DLIBLOGS_PACKAGE=${package}
                 "-DCMAKE_CXX_FLAGS=${consumer_flags}")
  if(TOOLCHAIN)
    list(APPEND cmake_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
  endif()
  run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${work}/cmake-consumer" ${cmake_args})
  run(${CMAKE_COMMAND} --build "${work}/cmake-consumer")

  set(ENV{LD_LIBRARY_PATH} "${lib_dir}")
  run(${EMULATOR} "${work}/cmake-consumer/consumer")
  if(NOT last_output STREQUAL "consumer 1.0.23\n")
    message(FATAL_ERROR "unexpected ${package} consumer output: '${last_output}'")
  endif()

  # pkg-config: the flags it gives must build the same program.
  find_program(PKG_CONFIG pkg-config)
  if(NOT PKG_CONFIG)
    message(STATUS "pkg-config not found: ${package}.pc was installed but not tried")
    continue()
  endif()
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  if(TOOLCHAIN)
    # Qt's own .pc files of the target architecture.
    set(ENV{PKG_CONFIG_PATH} "${pc_dir}:/usr/lib/arm-linux-gnueabihf/pkgconfig")
  endif()
  run(${PKG_CONFIG} --cflags --libs ${package})
  string(STRIP "${last_output}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(extra_flags UNIX_COMMAND "${consumer_flags}")
  run(${CXX} -std=c++17 -fPIC ${extra_flags} "${SOURCE_DIR}/consumer.cpp" -o "${work}/pc-consumer" ${pc_flags})
  run(${EMULATOR} "${work}/pc-consumer")
  if(NOT last_output STREQUAL "consumer 1.0.23\n")
    message(FATAL_ERROR "unexpected ${package} pkg-config consumer output: '${last_output}'")
  endif()
  message(STATUS "${package}: package consumers built and ran")
endforeach()
