# SPDX-License-Identifier: MIT
# The Android recipe against Qt's own Android build files (check_android.cmake),
# fetched from Debian's source packages into build-deps/qt-android by
# scripts/fetch-qt-android.sh (deps.sh runs it; the check runs it if need be).
# Once per source tree: only in the native Qt 5 build without sanitizers; it
# runs Debian's Qt 5 and Qt 6 packages and qmake 5 itself.
if(LIBLOGS_QT_MAJOR EQUAL 5 AND NOT CMAKE_CROSSCOMPILING AND NOT LIBLOGS_SANITIZE
   AND NOT LIBLOGS_SANITIZE_THREAD AND NOT LIBLOGS_LOGCAT AND TARGET Qt5::qmake)
  find_program(LIBLOGS_NINJA NAMES ninja ninja-build)
  add_test(NAME android_recipe
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/android-check
      -DQT_SOURCES=${PROJECT_SOURCE_DIR}/build-deps/qt-android
      -DFETCH=${PROJECT_SOURCE_DIR}/scripts/fetch-qt-android.sh
      -DQMAKE5=$<TARGET_FILE:Qt5::qmake> -DNINJA=${LIBLOGS_NINJA}
      -DLIBRARY_ARCHITECTURE=${CMAKE_LIBRARY_ARCHITECTURE}
      -P ${CMAKE_CURRENT_LIST_DIR}/check_android.cmake)
  set_tests_properties(android_recipe PROPERTIES LABELS package TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "liblogs-android: SKIP:")
endif()
