#!/bin/sh
# SPDX-License-Identifier: MIT
# Stands in for the NDK's clang and clang++ when qmake asks the compiler for
# its include folders and macros (check_android.cmake): the host's compiler,
# without the Android target flags.
skip=0
for arg do
  shift
  if [ "$skip" = 1 ]; then skip=0; continue; fi
  case "$arg" in
    -target) skip=1; continue ;;
    -fno-limit-debug-info) continue ;;
  esac
  set -- "$@" "$arg"
done
case "$(basename "$0")" in
  clang) exec cc "$@" ;;
  *) exec c++ "$@" ;;
esac
