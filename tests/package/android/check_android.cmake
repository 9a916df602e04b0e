# SPDX-License-Identifier: MIT
# The Android recipe (examples/android/, docs/android.md) against Qt's own
# Android build files from Debian's source packages (scripts/fetch-qt-android.sh),
# without an NDK. Each skeleton is configured for armeabi-v7a and arm64-v8a as
# Qt does it:
#   qt5-cmake: Qt 5.15's Qt5AndroidSupport.cmake inside Debian's Qt 5 CMake
#     packages; the arm64-v8a sub-build it sets up (ExternalProject) is
#     configured as the build would configure it;
#   qt5-qmake: Debian's qmake 5.15 with the source's android-clang mkspec and
#     features (one Makefile per ABI, the deployment settings);
#   qt6-cmake: Qt 6.4's Qt6AndroidMacros.cmake inside Debian's Qt 6 CMake
#     packages, one kit per ABI with the qt.toolchain.cmake that Qt's own
#     QtToolchainHelpers.cmake writes, and the arm64-v8a sub-build configured.
# The NDK is ndk.toolchain.cmake (host compiler, Android variables), which
# records what every ABI's configure received; liblogs and android_openssl are
# empty stand-in files in their real layouts. Then: each ABI found its own
# liblogs package with the settings given once, the deployment settings list
# every ABI's libraries and OpenSSL of the Qt version, and Qt's files still say
# what docs/android.md cites.
# Variables: SOURCE_DIR, WORK_DIR, QT_SOURCES (the fetched files), FETCH (the
# fetch script), QMAKE5, NINJA, LIBRARY_ARCHITECTURE (Debian's multiarch
# folder); CASES, some of qt5-cmake qt5-qmake qt6-cmake (default: all).
cmake_minimum_required(VERSION 3.19)

if(NOT CASES)
  set(CASES qt5-cmake qt5-qmake qt6-cmake)
endif()
set(abis armeabi-v7a arm64-v8a)
set(main_abi armeabi-v7a)
set(sub_abi arm64-v8a)

function(fail text)
  message(FATAL_ERROR "liblogs-android: ${text}")
endfunction()

# run(log command...): runs it in the folder of `log`, output in `log`.
function(run log)
  get_filename_component(dir "${log}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${dir}" RESULT_VARIABLE rc
    OUTPUT_FILE "${log}" ERROR_FILE "${log}.err")
  file(READ "${log}" out)
  file(READ "${log}.err" err)
  set(last_output "${out}${err}" PARENT_SCOPE)
  if(NOT rc EQUAL 0)
    fail("failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

if(NOT NINJA)
  fail("no ninja (Debian's ninja-build; scripts/deps.sh test installs it)")
endif()

# Qt's files, fetched once into build-deps/ (cached there).
if(NOT EXISTS "${QT_SOURCES}/complete")
  execute_process(COMMAND "${FETCH}" "${QT_SOURCES}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT EXISTS "${QT_SOURCES}/complete")
    message("liblogs-android: SKIP: Debian's Qt source packages cannot be reached: ${err}")
    return()
  endif()
endif()
file(READ "${QT_SOURCES}/patched-by-debian" patched)
if(patched)
  fail("Debian's patches change Qt files the check uses; apply them first:\n${patched}")
endif()
set(qt5_src "${QT_SOURCES}/qt5")
set(qt6_src "${QT_SOURCES}/qt6")
file(STRINGS "${QT_SOURCES}/versions" versions)
message(STATUS "Qt's files from ${versions}")

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# Qt's files say what docs/android.md builds on: file, a regular expression,
# what follows from it.
set(qt_says
  "${qt5_src}/src/corelib/Qt5AndroidSupport.cmake|-D CMAKE_FIND_ROOT_PATH=\\\${CMAKE_FIND_ROOT_PATH}\n|Qt 5.15 forwards the find root path unquoted"
  "${qt5_src}/src/corelib/Qt5AndroidSupport.cmake|-C \\\${CMAKE_BINARY_DIR}/qtcsettings.cmake|Qt 5.15 hands qtcsettings.cmake to the sub-builds"
  "${qt5_src}/src/corelib/Qt5AndroidSupport.cmake|--apk \"\\\${CMAKE_BINARY_DIR}/android-build/\\\${PROJECT_NAME}.apk\"|the Qt 5.15 CMake apk target's package"
  "${qt5_src}/mkspecs/features/android/android.prf|APK_PATH = \\\$\\\$shell_path\\(\\\$\\\$OUT_PWD/android-build/\\\$\\\${TARGET}.apk\\)|the qmake apk target's package"
  "${qt5_src}/src/corelib/corelib.pro|ANDROID_PERMISSIONS = \\\\\n +android.permission.INTERNET|Qt 5 Core asks for INTERNET"
  "${qt6_src}/src/corelib/CMakeLists.txt|QT_ANDROID_PERMISSIONS\n +android.permission.INTERNET|Qt 6 Core asks for INTERNET"
  "${qt5_src}/src/android/templates/AndroidManifest.xml|<!-- %%INSERT_PERMISSIONS -->|Qt 5's manifest template takes the permissions"
  "${qt6_src}/src/android/templates/AndroidManifest.xml|<!-- %%INSERT_PERMISSIONS -->|Qt 6's manifest template takes the permissions"
  "${qt5_src}/src/tools/androiddeployqt/main.cpp|\"<!-- %%INSERT_PERMISSIONS -->\"|androiddeployqt 5.15 fills in the permissions"
  "${qt6_src}/src/tools/androiddeployqt/main.cpp|\"<!-- %%INSERT_PERMISSIONS -->\"|androiddeployqt 6 fills in the permissions"
  "${qt5_src}/src/tools/androiddeployqt/main.cpp|External library %s does not exist!|androiddeployqt 5.15 fails on a missing extra library"
  "${qt6_src}/src/tools/androiddeployqt/main.cpp|External library %s does not exist!|androiddeployqt 6 fails on a missing extra library"
  "${qt5_src}/src/tools/androiddeployqt/main.cpp|architecture mismatch|androiddeployqt 5.15 skips another ABI's extra library"
  "${qt6_src}/src/tools/androiddeployqt/main.cpp|architecture mismatch|androiddeployqt 6 skips another ABI's extra library"
  "${qt6_src}/src/corelib/Qt6AndroidMacros.cmake|\"-DQT_IS_ANDROID_MULTI_ABI_EXTERNAL_PROJECT=ON\"|Qt 6 builds the other ABIs as external projects")
foreach(entry IN LISTS qt_says)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 file)
  list(GET entry 1 regex)
  list(GET entry 2 meaning)
  file(READ "${file}" text)
  if(NOT text MATCHES "${regex}")
    fail("${file} no longer says that ${meaning} (/${regex}/): docs/android.md needs a look")
  endif()
endforeach()
# Qt 6.4 forwards a fixed list to the other ABIs; the skeleton then reads the
# environment too (docs/android.md says why).
file(READ "${qt6_src}/src/corelib/Qt6AndroidMacros.cmake" text)
if(text MATCHES "QT_ANDROID_MULTI_ABI_FORWARD_VARS")
  fail("this Qt 6 forwards QT_ANDROID_MULTI_ABI_FORWARD_VARS: the check should run that path, docs/android.md too")
endif()
# androiddeployqt 5.15 tells an extra library's ABI by its name first.
file(READ "${qt5_src}/src/tools/androiddeployqt/main.cpp" text)
if(NOT text MATCHES "QRegExp architecture\\(QStringLiteral\\(\"([^\"]+)\"\\)\\)")
  fail("androiddeployqt 5.15's ABI-by-name rule not found")
endif()
set(abi_by_name "^${CMAKE_MATCH_1}$")

# The stand-ins. liblogs per ABI: a CMake package that tells which ABI it is
# for, and the library file; android_openssl: its folders, empty files.
set(prefix "${WORK_DIR}/liblogs-android")
set(openssl "${WORK_DIR}/android_openssl")
foreach(abi IN LISTS abis)
  foreach(package liblogs liblogs-qt6)
    if(package STREQUAL liblogs)
      set(qt Qt5)
      set(file "${prefix}/${abi}/lib/liblogs_${abi}.so")
    else()
      set(qt Qt6)
      set(file "${prefix}/${abi}/lib/liblogs-qt6.so")
    endif()
    file(WRITE "${file}" "")
    set(dir "${prefix}/${abi}/lib/cmake/${package}")
    file(WRITE "${dir}/${package}Config.cmake"
      "set(liblogs_standin_abi ${abi})\n"
      "include(CMakeFindDependencyMacro)\n"
      "find_dependency(${qt} COMPONENTS Core Network)\n"
      "if(NOT TARGET liblogs::logs)\n"
      "  add_library(liblogs::logs SHARED IMPORTED)\n"
      "  set_target_properties(liblogs::logs PROPERTIES IMPORTED_LOCATION \"${file}\"\n"
      "    INTERFACE_LINK_LIBRARIES \"${qt}::Core;${qt}::Network\")\n"
      "endif()\n")
    file(WRITE "${dir}/${package}ConfigVersion.cmake"
      "set(PACKAGE_VERSION 2.0.0)\n"
      "if(NOT PACKAGE_FIND_VERSION OR PACKAGE_FIND_VERSION_MAJOR EQUAL 2)\n"
      "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
      "endif()\n")
  endforeach()
  file(WRITE "${prefix}/${abi}/include/liblogs/classlogs.h" "")
  foreach(lib ssl_1.1/${abi}/libcrypto_1_1.so ssl_1.1/${abi}/libssl_1_1.so
              ssl_3/${abi}/libcrypto_3.so ssl_3/${abi}/libssl_3.so)
    file(WRITE "${openssl}/${lib}" "")
  endforeach()
endforeach()

# make_ndk(dir): the stand-in NDK: the toolchain file, and for qmake the compilers
# (the host's, without the Android target flags).
function(make_ndk dir)
  file(MAKE_DIRECTORY "${dir}/records")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/ndk.toolchain.cmake"
    "${dir}/build/cmake/android.toolchain.cmake" COPYONLY)
  foreach(compiler clang clang++)
    file(COPY "${CMAKE_CURRENT_LIST_DIR}/ndk-compiler.sh" DESTINATION "${dir}/toolchains/llvm/prebuilt/linux-x86_64/bin"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    file(RENAME "${dir}/toolchains/llvm/prebuilt/linux-x86_64/bin/ndk-compiler.sh"
      "${dir}/toolchains/llvm/prebuilt/linux-x86_64/bin/${compiler}")
  endforeach()
  file(MAKE_DIRECTORY "${dir}/../sdk/build-tools/30.0.3" "${dir}/../sdk/platforms/android-31")
endfunction()

# make_kit(kit major): a Qt "for Android" kit made of Debian's Qt CMake packages
# (each file a link), its libraries and headers linked in, so that the
# packages' paths relative to themselves resolve as in /usr.
set(arch "${LIBRARY_ARCHITECTURE}")
function(make_kit kit major)
  set(lib "${kit}/lib/${arch}")
  file(MAKE_DIRECTORY "${lib}")
  file(CREATE_LINK /usr/include "${kit}/include" SYMBOLIC)
  file(CREATE_LINK /usr/bin "${kit}/bin" SYMBOLIC)
  file(CREATE_LINK /usr/lib/qt${major} "${kit}/lib/qt${major}" SYMBOLIC)
  file(GLOB files /usr/lib/${arch}/libQt${major}*)
  foreach(f IN LISTS files)
    get_filename_component(name "${f}" NAME)
    file(CREATE_LINK "${f}" "${lib}/${name}" SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY "${lib}/qt${major}")
  file(GLOB entries /usr/lib/${arch}/qt${major}/*)
  foreach(f IN LISTS entries)
    get_filename_component(name "${f}" NAME)
    if(NOT name STREQUAL "plugins")
      file(CREATE_LINK "${f}" "${lib}/qt${major}/${name}" SYMBOLIC)
    endif()
  endforeach()
  # Plugins file by file: the Qt 6 kit gets its Android platform plugin there.
  file(GLOB_RECURSE plugins RELATIVE /usr/lib/${arch}/qt${major}/plugins /usr/lib/${arch}/qt${major}/plugins/*)
  foreach(f IN LISTS plugins)
    get_filename_component(sub "${lib}/qt${major}/plugins/${f}" DIRECTORY)
    file(MAKE_DIRECTORY "${sub}")
    file(CREATE_LINK "/usr/lib/${arch}/qt${major}/plugins/${f}" "${lib}/qt${major}/plugins/${f}" SYMBOLIC)
  endforeach()
  file(GLOB packages LIST_DIRECTORIES true /usr/lib/${arch}/cmake/Qt${major}*)
  foreach(dir IN LISTS packages)
    get_filename_component(name "${dir}" NAME)
    file(GLOB_RECURSE files RELATIVE "${dir}" "${dir}/*")
    foreach(f IN LISTS files)
      get_filename_component(sub "${lib}/cmake/${name}/${f}" DIRECTORY)
      file(MAKE_DIRECTORY "${sub}")
      file(CREATE_LINK "${dir}/${f}" "${lib}/cmake/${name}/${f}" SYMBOLIC)
    endforeach()
  endforeach()
endfunction()

# configure_sub(build stamp log [launcher...]): with `build` configured, the
# other ABI's sub-build configured the way the build starts it (its configure
# step only: nothing is compiled for Android).
function(configure_sub build stamp log)
  run("${log}" ${ARGN} ${CMAKE_COMMAND} --build "${build}" --target "${stamp}")
  if(last_output MATCHES "Ignoring extra path from command line:[ \n]*\"([^\"]*)\"")
    fail("the ${sub_abi} sub-build got a stray argument '${CMAKE_MATCH_1}': a list reached Qt's unquoted forwarding")
  endif()
endfunction()

# check_records(case records key...): each ABI's configure found its own
# liblogs package and received the given settings (key=value).
function(check_records case records)
  foreach(abi IN LISTS abis)
    if(NOT EXISTS "${records}/${abi}.cmake")
      fail("${case}: no configure for ${abi} ran")
    endif()
    unset(record_ABI)
    include("${records}/${abi}.cmake")
    if(NOT record_ABI STREQUAL abi OR NOT record_LIBLOGS_FOUND_ABI STREQUAL abi)
      fail("${case}: the ${abi} configure found the liblogs package of '${record_LIBLOGS_FOUND_ABI}'")
    endif()
    foreach(pair IN LISTS ARGN)
      string(REGEX MATCH "^([^=]+)=(.*)$" _ "${pair}")
      if(NOT "${record_${CMAKE_MATCH_1}}" STREQUAL "${CMAKE_MATCH_2}")
        fail("${case}: ${CMAKE_MATCH_1} did not reach the ${abi} configure as given: "
             "'${record_${CMAKE_MATCH_1}}', not '${CMAKE_MATCH_2}'")
      endif()
    endforeach()
  endforeach()
endfunction()

# check_extra_libs(case json packaged expected...): the deployment settings
# that androiddeployqt reads: the ABIs it packages from them, the files of
# both ABIs in android-extra-libs, each of them there (androiddeployqt stops
# on a missing one).
function(check_extra_libs case json packaged)
  file(READ "${json}" text)
  string(JSON archs GET "${text}" architectures)
  foreach(abi IN LISTS packaged)
    string(JSON triple ERROR_VARIABLE missing GET "${archs}" "${abi}")
    if(missing)
      fail("${case}: ${json} does not package ${abi}: ${archs}")
    endif()
  endforeach()
  string(JSON libs ERROR_VARIABLE missing GET "${text}" android-extra-libs)
  string(REPLACE "," ";" libs "${libs}")
  foreach(expected IN LISTS ARGN)
    if(NOT expected IN_LIST libs)
      fail("${case}: ${json} lacks ${expected} in android-extra-libs: ${libs}")
    endif()
  endforeach()
  foreach(lib IN LISTS libs)
    if(NOT EXISTS "${lib}")
      fail("${case}: ${json} names ${lib}, which does not exist")
    endif()
  endforeach()
endfunction()

function(expected_libs out liblogs_name ssl)
  set(list "")
  foreach(abi IN LISTS abis)
    string(REPLACE "<abi>" "${abi}" name "${liblogs_name}")
    list(APPEND list "${prefix}/${abi}/lib/${name}")
    if(ssl STREQUAL "1.1")
      list(APPEND list "${openssl}/ssl_1.1/${abi}/libcrypto_1_1.so" "${openssl}/ssl_1.1/${abi}/libssl_1_1.so")
    else()
      list(APPEND list "${openssl}/ssl_3/${abi}/libcrypto_3.so" "${openssl}/ssl_3/${abi}/libssl_3.so")
    endif()
  endforeach()
  set(${out} "${list}" PARENT_SCOPE)
endfunction()

set(settings "-DLIBLOGS_ANDROID_PREFIX=${prefix}" "-DOPENSSL_ANDROID_ROOT=${openssl}")
set(received "LIBLOGS_ANDROID_PREFIX=${prefix}" "OPENSSL_ANDROID_ROOT=${openssl}")

# --- Qt 5.15, CMake ---------------------------------------------------------
if("qt5-cmake" IN_LIST CASES)
set(case "${WORK_DIR}/qt5-cmake")
make_ndk("${case}/ndk")
set(kit5 "${WORK_DIR}/kits/qt5")
make_kit("${kit5}" 5)
configure_file("${qt5_src}/src/corelib/Qt5AndroidSupport.cmake" "${kit5}/lib/${arch}/cmake/Qt5Core/Qt5AndroidSupport.cmake" COPYONLY)
# The files by which Qt5AndroidSupport.cmake tells the ABIs of the kit.
foreach(abi IN LISTS abis)
  file(WRITE "${kit5}/lib/libQt5Core_${abi}.so" "")
endforeach()
run("${case}/configure.log" ${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples/android/qt5-cmake" -B "${case}/build"
  -G Ninja "-DCMAKE_MAKE_PROGRAM=${NINJA}"
  "-DCMAKE_TOOLCHAIN_FILE=${case}/ndk/build/cmake/android.toolchain.cmake"
  -DANDROID_ABI=${main_abi} -DANDROID_PLATFORM=android-23 -DANDROID_STL=c++_shared
  "-DCMAKE_FIND_ROOT_PATH=${kit5}" "-DCMAKE_PREFIX_PATH=${kit5}" -DCMAKE_BUILD_TYPE=Release
  -DANDROID_BUILD_ABI_${sub_abi}=ON ${settings})
configure_sub("${case}/build" "MultiAbi/src/fieldapp-${sub_abi}-builder-stamp/fieldapp-${sub_abi}-builder-configure"
  "${case}/sub-configure.log")
check_records(qt5-cmake "${case}/ndk/records" ${received} "GIVEN_CMAKE_FIND_ROOT_PATH=${kit5}")
expected_libs(libs "liblogs_<abi>.so" 1.1)
check_extra_libs(qt5-cmake "${case}/build/android_deployment_settings.json" "${abis}" ${libs})
foreach(abi IN LISTS abis)
  if(NOT "liblogs_${abi}.so" MATCHES "${abi_by_name}" OR NOT CMAKE_MATCH_1 STREQUAL abi)
    fail("qt5-cmake: androiddeployqt 5.15 would not tell liblogs_${abi}.so's ABI by its name")
  endif()
endforeach()
message(STATUS "qt5-cmake: both ABIs configured, each with its own liblogs; the deployment settings carry both ABIs' files")

endif()

# --- Qt 5.15, qmake ---------------------------------------------------------
if("qt5-qmake" IN_LIST CASES)
set(case "${WORK_DIR}/qt5-qmake")
make_ndk("${case}/ndk")
set(data "${case}/qt")
file(COPY "${qt5_src}/mkspecs/android-clang" "${qt5_src}/mkspecs/common" "${qt5_src}/mkspecs/features"
  DESTINATION "${data}/mkspecs")
file(COPY /usr/lib/${arch}/qt5/mkspecs/modules /usr/lib/${arch}/qt5/mkspecs/qconfig.pri
  /usr/lib/${arch}/qt5/mkspecs/qmodule.pri DESTINATION "${data}/mkspecs")
# What a Qt 5.15 for Android kit of all four ABIs says of itself.
file(WRITE "${data}/mkspecs/qdevice.pri"
  "DEFAULT_ANDROID_NDK_ROOT = ${case}/ndk\n"
  "DEFAULT_ANDROID_SDK_ROOT = ${case}/sdk\n"
  "DEFAULT_ANDROID_PLATFORM = android-23\n"
  "DEFAULT_ANDROID_NDK_HOST = linux-x86_64\n"
  "DEFAULT_ANDROID_ABIS = arm64-v8a armeabi-v7a x86_64 x86\n")
file(WRITE "${data}/qt.conf" "[Paths]\nPrefix=${data}\nHostPrefix=/usr\nHostData=${data}\nHostBins=/usr/lib/qt5/bin\n")
file(MAKE_DIRECTORY "${case}/build")
run("${case}/build/qmake.log" "${QMAKE5}" -qtconf "${data}/qt.conf" -spec android-clang
  "ANDROID_ABIS=${main_abi} ${sub_abi}" "LIBLOGS_ANDROID_PREFIX=${prefix}" "OPENSSL_ANDROID_ROOT=${openssl}"
  "${SOURCE_DIR}/examples/android/qt5-qmake/fieldapp.pro")
expected_libs(libs "liblogs_<abi>.so" 1.1)
check_extra_libs(qt5-qmake "${case}/build/android-fieldapp-deployment-settings.json" "${abis}" ${libs})
file(GLOB makefiles "${case}/build/Makefile.*")
set(seen "")
foreach(makefile IN LISTS makefiles)
  file(READ "${makefile}" text)
  if(NOT text MATCHES "\nTARGET += libfieldapp_([a-z0-9_-]+)\\.so\n")
    continue()
  endif()
  set(abi "${CMAKE_MATCH_1}")
  list(APPEND seen "${abi}")
  string(REGEX MATCH "\nLIBS += [^\n]*" libs_line "${text}")
  string(REGEX MATCH "\nINCPATH += [^\n]*" inc_line "${text}")
  if(NOT libs_line MATCHES " -L${prefix}/${abi}/lib -llogs_${abi} "
     OR NOT inc_line MATCHES " -I[^ ]*/liblogs-android/${abi}/include ") # qmake may make it relative
    fail("qt5-qmake: the ${abi} pass does not link its own liblogs:${libs_line}${inc_line}")
  endif()
endforeach()
list(SORT seen)
if(NOT seen STREQUAL "arm64-v8a;armeabi-v7a")
  fail("qt5-qmake: one build pass per ABI expected, found: ${seen}")
endif()
message(STATUS "qt5-qmake: one pass per ABI, each linking its own liblogs; the deployment settings carry both ABIs' files")

endif()

# --- Qt 6, CMake ------------------------------------------------------------
if("qt6-cmake" IN_LIST CASES)
set(case "${WORK_DIR}/qt6-cmake")
make_ndk("${case}/ndk")
# qt_internal_create_toolchain_file is what Qt's build runs to write a kit's
# qt.toolchain.cmake; here with the stand-in NDK as the one Qt was built with.
function(write_qt_toolchain kit abi)
  set(ANDROID ON)
  set(ANDROID_ABI ${abi})
  set(ANDROID_PLATFORM android-23)
  set(ANDROID_STL c++_shared)
  set(ANDROID_SDK_ROOT "${case}/sdk")
  set(CMAKE_TOOLCHAIN_FILE "${case}/ndk/build/cmake/android.toolchain.cmake")
  set(CMAKE_CURRENT_SOURCE_DIR "${qt6_src}")
  set(__GlobalConfig_build_dir "${kit}/lib/cmake/Qt6")
  macro(qt_compute_relative_path_from_cmake_config_dir_to_prefix)
    set(qt_path_from_cmake_config_dir_to_prefix "../..")
  endmacro()
  function(qt_install)
  endfunction()
  include("${qt6_src}/cmake/QtToolchainHelpers.cmake")
  qt_internal_create_toolchain_file()
endfunction()
foreach(abi IN LISTS abis)
  set(kit "${WORK_DIR}/kits/qt6-${abi}")
  make_kit("${kit}" 6)
  configure_file("${qt6_src}/src/corelib/Qt6AndroidMacros.cmake" "${kit}/lib/${arch}/cmake/Qt6Core/Qt6AndroidMacros.cmake" COPYONLY)
  file(WRITE "${kit}/lib/${arch}/qt6/plugins/platforms/libplugins_platforms_qtforandroid_${abi}.so" "")
  write_qt_toolchain("${kit}" ${abi})
  list(APPEND kit_paths "-DQT_PATH_ANDROID_ABI_${abi}=${kit}")
endforeach()
# Qt 6.3 and 6.4 hand the other ABIs no variable of the app's: the skeleton
# reads its settings from the environment as well, which the build passes on
# to the sub-builds' configures; they get no -D.
set(env ${CMAKE_COMMAND} -E env "LIBLOGS_ANDROID_PREFIX=${prefix}" "OPENSSL_ANDROID_ROOT=${openssl}")
run("${case}/configure.log" ${env} ${CMAKE_COMMAND} -S "${SOURCE_DIR}/examples/android/qt6-cmake" -B "${case}/build"
  -G Ninja "-DCMAKE_MAKE_PROGRAM=${NINJA}"
  "-DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/kits/qt6-${main_abi}/lib/cmake/Qt6/qt.toolchain.cmake"
  "-DANDROID_NDK_ROOT=${case}/ndk" "-DANDROID_SDK_ROOT=${case}/sdk" -DCMAKE_BUILD_TYPE=Release
  "-DQT_ANDROID_ABIS=${main_abi}\;${sub_abi}" ${kit_paths} ${settings})
set(stamp "qt_internal_android_${sub_abi}-prefix/src/qt_internal_android_${sub_abi}-stamp/qt_internal_android_${sub_abi}-configure")
configure_sub("${case}/build" "${stamp}" "${case}/sub-configure.log" ${env})
check_records(qt6-cmake "${case}/ndk/records" ${received})
expected_libs(libs "liblogs-qt6.so" 1.1)
check_extra_libs(qt6-cmake "${case}/build/android-fieldapp-deployment-settings.json" "${abis}" ${libs})
# The sub-build's own, for the libraries it copies into the package.
check_extra_libs(qt6-cmake "${case}/build/android_abi_builds/${sub_abi}/android-fieldapp-deployment-settings.json"
  "${sub_abi}" ${libs})
message(STATUS "qt6-cmake: both ABIs configured, each with its own liblogs-qt6; both deployment settings carry both ABIs' files")
endif()
