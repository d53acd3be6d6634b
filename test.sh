#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: in a normal build and in an
# address+undefined-behaviour sanitizer build.
set -euo pipefail
cd "$(dirname "$0")"
tools/install-deps
jobs=$(nproc)
status=0

run_build() {  # dir, cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900) || status=1
}

run_build build -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build build-sanitize -DCMAKE_BUILD_TYPE=Debug -DZEL_SANITIZE=ON
exit $status
