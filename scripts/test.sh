#!/usr/bin/env bash
# Builds and runs every test: the release build (with debug info), then the
# AddressSanitizer+UndefinedBehaviorSanitizer build and the ThreadSanitizer
# build, then the fuzz targets (scripts/fuzz.sh). Installs what is missing first.
#   QUORVEL_TEST_BUILDS="release asan tsan fuzz"  which builds to run (default: all four)
#   QUORVEL_TEST_JOBS=N                       parallel build and test jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

builds=${QUORVEL_TEST_BUILDS:-release asan tsan fuzz}
jobs=${QUORVEL_TEST_JOBS:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

status=0
for b in $builds; do
  # The sanitizer builds run the tests only: no benchmark programs, and -O1
  # with line tables, which is what the sanitizers' reports need.
  extra=(-DQUORVEL_BENCHMARKS=OFF
         "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
         "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
  case "$b" in
    release) sanitize=""; extra=() ;;
    asan) sanitize="address" ;;
    tsan) sanitize="thread" ;;
    fuzz) bash scripts/fuzz.sh || status=1; continue ;;
    *) echo "unknown build '$b' (release, asan, tsan, fuzz)" >&2; exit 2 ;;
  esac
  dir="build/test-$b"
  echo "=== $b: configure and build ($dir)"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WERROR=ON \
        -DQUORVEL_SANITIZE="$sanitize" "${extra[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "=== $b: tests"
  if ! (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300); then
    status=1
  fi
done
exit $status
