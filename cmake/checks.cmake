# SPDX-License-Identifier: MIT
# Release checks beside the test suite, labelled checks: the API reference
# (target docs), the ABI against abi/ (test abi_check, target abi-baseline),
# the SPDX lines (test spdx), the layout of .clang-format (test clang_format)
# and the relative links of the Markdown files (test docs_links); labelled
# package: the installed headers under strict flags (test header_keywords) and
# the library inside a parent project (test subproject_consumer).
option(LIBLOGS_CHECK_DOCS "The test docs: the API reference builds without a warning" ON)
option(LIBLOGS_CHECK_SPDX "The test spdx fails when a file lacks its SPDX line (else it lists them)" ON)

# Headers as a user gets them: the build installed into a scratch prefix.
if(LIBLOGS_QT_MAJOR STREQUAL "5")
  set(liblogs_installed_headers include/liblogs)
else()
  set(liblogs_installed_headers include/${LIBLOGS_PACKAGE}/liblogs)
endif()

find_program(LIBLOGS_DOXYGEN doxygen)
# Debian's own python3 first, as the tests use it (stdlib only).
find_program(LIBLOGS_PYTHON3 python3 HINTS /usr/bin)
if(LIBLOGS_DOXYGEN AND LIBLOGS_PYTHON3)
  set(LIBLOGS_DOCS_DIR ${PROJECT_BINARY_DIR}/docs)
  set(LIBLOGS_DOCS_HEADERS_PARENT ${LIBLOGS_DOCS_DIR}/prefix/${liblogs_installed_headers}/..)
  set(LIBLOGS_DOCS_HEADERS ${LIBLOGS_DOCS_DIR}/prefix/${liblogs_installed_headers})
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${LIBLOGS_DOCS_DIR}/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${LIBLOGS_DOCS_DIR}/prefix ${LIBLOGS_DOCS_DIR}/html
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${LIBLOGS_DOCS_DIR}/prefix
    COMMAND ${LIBLOGS_DOXYGEN} ${LIBLOGS_DOCS_DIR}/Doxyfile
    COMMAND ${CMAKE_COMMAND} -E echo "API reference: ${LIBLOGS_DOCS_DIR}/html/index.html"
    DEPENDS logs
    WORKING_DIRECTORY ${LIBLOGS_DOCS_DIR}
    VERBATIM)
endif()

# abidw reads the DWARF of the build: only builds with -g and without
# sanitizers, and of this machine's architecture.
set(liblogs_abi_baseline ${PROJECT_SOURCE_DIR}/abi/${LIBLOGS_PACKAGE}.abi)
set(liblogs_abi_args
  -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPACKAGE=${LIBLOGS_PACKAGE}
  -DLIBRARY=$<TARGET_FILE:logs> -DBASELINE=${liblogs_abi_baseline}
  -DSUPPRESSIONS=${PROJECT_SOURCE_DIR}/abi/suppressions.txt
  -DWORK_DIR=${PROJECT_BINARY_DIR}/abi-check)
string(TOUPPER "${CMAKE_BUILD_TYPE}" liblogs_build_type)
if(liblogs_build_type MATCHES "^(RELWITHDEBINFO|DEBUG)$" OR CMAKE_CXX_FLAGS MATCHES "(^| )-g")
  set(liblogs_debug_info ON)
else()
  set(liblogs_debug_info OFF)
endif()
if(liblogs_debug_info AND NOT LIBLOGS_SANITIZE AND NOT CMAKE_CROSSCOMPILING)
  set(liblogs_abi_checked ON)
  add_custom_target(abi-baseline
    COMMAND ${CMAKE_COMMAND} ${liblogs_abi_args} -DMODE=baseline -P ${PROJECT_SOURCE_DIR}/cmake/abi_check.cmake
    DEPENDS logs
    VERBATIM)
else()
  set(liblogs_abi_checked OFF)
endif()

if(NOT BUILD_TESTING)
  return()
endif()

set(liblogs_spdx_args --report-only)
if(LIBLOGS_CHECK_SPDX)
  set(liblogs_spdx_args)
endif()
add_test(NAME spdx COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-spdx.sh ${liblogs_spdx_args} ${PROJECT_SOURCE_DIR})
set_tests_properties(spdx PROPERTIES LABELS checks)
if(LIBLOGS_PYTHON3)
  add_test(NAME docs_links COMMAND ${LIBLOGS_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/check-links.py ${PROJECT_SOURCE_DIR})
  set_tests_properties(docs_links PROPERTIES LABELS checks)
endif()
add_test(NAME clang_format COMMAND ${PROJECT_SOURCE_DIR}/scripts/format.sh --check ${PROJECT_SOURCE_DIR})
set_tests_properties(clang_format PROPERTIES LABELS checks SKIP_REGULAR_EXPRESSION "clang_format: SKIP")

if(liblogs_abi_checked)
  add_test(NAME abi_check COMMAND ${CMAKE_COMMAND} ${liblogs_abi_args} -P ${PROJECT_SOURCE_DIR}/cmake/abi_check.cmake)
  set_tests_properties(abi_check PROPERTIES SKIP_REGULAR_EXPRESSION "abi_check: SKIP" TIMEOUT 300 LABELS checks)
endif()

if(LIBLOGS_CHECK_DOCS AND NOT TARGET docs)
  message(STATUS "liblogs: no doxygen or python3, so no test docs (scripts/deps.sh test installs them)")
elseif(LIBLOGS_CHECK_DOCS)
  add_test(NAME docs COMMAND ${CMAKE_COMMAND} --build ${PROJECT_BINARY_DIR} --target docs)
  set_tests_properties(docs PROPERTIES TIMEOUT 300 LABELS checks)
endif()

# Cross builds: Qt's .pc files of the target architecture.
set(liblogs_pc_extra_path)
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  set(liblogs_pc_extra_path ":/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig")
endif()
add_test(NAME header_keywords
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DPACKAGE=${LIBLOGS_PACKAGE}
    -DWORK_DIR=${PROJECT_BINARY_DIR}/tests/header-check -DCXX=${CMAKE_CXX_COMPILER}
    -DPKG_CONFIG_EXTRA_PATH=${liblogs_pc_extra_path}
    -P ${PROJECT_SOURCE_DIR}/tests/package/check_headers.cmake)
set_tests_properties(header_keywords PROPERTIES LABELS package)

# liblogs inside a parent project; a native build only (it builds the library twice).
if(NOT CMAKE_CROSSCOMPILING AND NOT LIBLOGS_SANITIZE)
  add_test(NAME subproject_consumer
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DWORK_DIR=${PROJECT_BINARY_DIR}/tests/subproject-check
      -DQT_MAJOR=${LIBLOGS_QT_MAJOR} -DPACKAGE=${LIBLOGS_PACKAGE}
      -P ${PROJECT_SOURCE_DIR}/tests/package/check_subproject.cmake)
  set_tests_properties(subproject_consumer PROPERTIES TIMEOUT 900 LABELS package)
endif()
