# SPDX-License-Identifier: MIT
# Stands in for the NDK's build/cmake/android.toolchain.cmake in the Android
# recipe check (check_android.cmake lays it out as <ndk>/build/cmake/): the
# host compiler, and the variables that Qt's Android CMake logic reads.
# Nothing is compiled for Android; only the configures run.
#
# At the end of each ABI's configure (the first ABI's and the sub-builds that
# Qt starts for the others) it writes what that build received and found to
# <ndk>/records/<abi>.cmake: the sub-builds run at build time with only what
# Qt hands them, and their own records are the only witness of it.
set(ANDROID_ABI armeabi-v7a CACHE STRING "The Android ABI")
set(ANDROID_PLATFORM android-23 CACHE STRING "The Android API level")
set(ANDROID_STL c++_shared CACHE STRING "The C++ runtime")
set(ANDROID ON)
get_filename_component(ANDROID_NDK "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(CMAKE_ANDROID_NDK "${ANDROID_NDK}")
set(CMAKE_ANDROID_ARCH_ABI "${ANDROID_ABI}")
set(ANDROID_NDK_HOST_SYSTEM_NAME linux-x86_64)
set(ANDROID_HOST_TAG linux-x86_64)
set(ANDROID_TOOLCHAIN_ROOT "${ANDROID_NDK}/toolchains/llvm/prebuilt/linux-x86_64")
# As the NDK's: programs from the host, everything else below the find roots.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Record only for the app's own configure, not for CMake's compiler checks.
if(NOT CMAKE_BINARY_DIR MATCHES "/CMakeFiles/CMake(Scratch|Tmp)")
  get_property(liblogs_standin_deferred GLOBAL PROPERTY liblogs_standin_deferred)
  if(NOT liblogs_standin_deferred)
    set_property(GLOBAL PROPERTY liblogs_standin_deferred ON)
    set_property(GLOBAL PROPERTY liblogs_standin_records "${ANDROID_NDK}/records")
    # What the command line gave, before the app changes anything.
    set_property(GLOBAL PROPERTY liblogs_standin_given_root_path "${CMAKE_FIND_ROOT_PATH}")

    function(liblogs_standin_record)
      set(out "")
      get_property(given GLOBAL PROPERTY liblogs_standin_given_root_path)
      foreach(pair
          "ABI;${CMAKE_ANDROID_ARCH_ABI}"
          "LIBLOGS_ANDROID_PREFIX;${LIBLOGS_ANDROID_PREFIX}"
          "OPENSSL_ANDROID_ROOT;${OPENSSL_ANDROID_ROOT}"
          "GIVEN_CMAKE_FIND_ROOT_PATH;${given}"
          "LIBLOGS_FOUND_ABI;${liblogs_standin_abi}"
          "ANDROID_EXTRA_LIBS;${ANDROID_EXTRA_LIBS}")
        list(POP_FRONT pair name)
        string(APPEND out "set(record_${name} [==[${pair}]==])\n")
      endforeach()
      if(TARGET fieldapp)
        get_target_property(libs fieldapp QT_ANDROID_EXTRA_LIBS)
        string(APPEND out "set(record_QT_ANDROID_EXTRA_LIBS [==[${libs}]==])\n")
      endif()
      get_property(records GLOBAL PROPERTY liblogs_standin_records)
      file(WRITE "${records}/${CMAKE_ANDROID_ARCH_ABI}.cmake" "${out}")
    endfunction()
    # Deferred twice, so that it runs after the deferred calls the app's
    # configure queues (Qt 6 finalizes its targets that way).
    function(liblogs_standin_defer_record)
      cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL liblogs_standin_record)
    endfunction()
    cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL liblogs_standin_defer_record)
  endif()
endif()
