# SPDX-License-Identifier: MIT
# Installs the build trees into one scratch prefix, then builds and runs a
# consumer of every liblogs package found there, through its CMake package and
# through its pkg-config file. Two builds (Qt 5 and Qt 6) show that their
# installs live side by side.
# Variables: BUILD_DIRS (a list; empty entries are skipped), SOURCE_DIR,
# WORK_DIR, CXX, CXX_FLAGS, TOOLCHAIN, LIBRARY_ARCHITECTURE, EMULATOR.
cmake_minimum_required(VERSION 3.16)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/scriptsupport.cmake)

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(builds 0)
foreach(build_dir IN LISTS BUILD_DIRS)
  if(build_dir)
    install_build("${build_dir}" "${prefix}")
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
  package_include_dir(include_dir ${package})
  if(package MATCHES "-qt([0-9]+)$")
    set(qt_major ${CMAKE_MATCH_1})
  else()
    set(qt_major 5)
  endif()
  foreach(f ${include_dir}/liblogs/classlogs.h ${include_dir}/liblogs/smtpmailer.h
            ${include_dir}/liblogs/liblogs_export.h ${include_dir}/liblogs/version.h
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
  run_consumer("${package}" ${EMULATOR} "${work}/cmake-consumer/consumer")

  # pkg-config: the flags it gives must build the same program.
  find_program(PKG_CONFIG pkg-config)
  if(NOT PKG_CONFIG)
    message(STATUS "pkg-config not found: ${package}.pc was installed but not tried")
    continue()
  endif()
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  if(TOOLCHAIN)
    # Qt's own .pc files of the target architecture.
    set(ENV{PKG_CONFIG_PATH} "${pc_dir}:/usr/lib/${LIBRARY_ARCHITECTURE}/pkgconfig")
  endif()
  run(${PKG_CONFIG} --cflags --libs ${package})
  string(STRIP "${last_output}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(extra_flags UNIX_COMMAND "${consumer_flags}")
  # -fPIC: Qt's own headers require it (or -fPIE) for code that links Qt.
  run(${CXX} -std=c++17 -fPIC ${extra_flags} "${SOURCE_DIR}/consumer.cpp" -o "${work}/pc-consumer" ${pc_flags})
  run_consumer("${package} pkg-config" ${EMULATOR} "${work}/pc-consumer")

  # qmake (Qt 5) and qmake6 (Qt 6) through pkg-config: consumer.pro picks the
  # .pc of its own Qt. The app may link only that Qt.
  if(TOOLCHAIN)
    message(STATUS "${package}: qmake route not tried in a cross build")
  else()
    if(qt_major STREQUAL "5")
      find_program(QMAKE_QT${qt_major} NAMES qmake PATHS /usr/lib/qt5/bin NO_DEFAULT_PATH)
    else()
      find_program(QMAKE_QT${qt_major} NAMES qmake6 PATHS /usr/lib/qt6/bin)
    endif()
    if(NOT QMAKE_QT${qt_major})
      message(FATAL_ERROR "no qmake for Qt ${qt_major} (Debian: qtbase5-dev, qmake6)")
    endif()
    file(MAKE_DIRECTORY "${work}/qmake-consumer")
    run(${CMAKE_COMMAND} -E chdir "${work}/qmake-consumer" ${CMAKE_COMMAND} -E env "PKG_CONFIG_PATH=${pc_dir}"
        ${QMAKE_QT${qt_major}} LIBLOGS_QT_MAJOR=${qt_major} "${SOURCE_DIR}/consumer.pro"
        # the build's own flags: a sanitizer build's library needs its runtime in the app
        "QMAKE_CXXFLAGS+=${CXX_FLAGS}" "QMAKE_LFLAGS+=${CXX_FLAGS}")
    run(make -C "${work}/qmake-consumer")
    find_program(READELF readelf REQUIRED)
    run(${READELF} -d "${work}/qmake-consumer/consumer")
    if(qt_major STREQUAL "5")
      set(other_qt Qt6)
    else()
      set(other_qt Qt5)
    endif()
    if(last_output MATCHES "lib${other_qt}")
      message(FATAL_ERROR "the qmake consumer of ${package} links ${other_qt}:\n${last_output}")
    endif()
    run_consumer("${package} qmake" "${work}/qmake-consumer/consumer")
  endif()
  message(STATUS "${package}: package consumers built and ran")
endforeach()
