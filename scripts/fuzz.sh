#!/usr/bin/env bash
# Builds the libFuzzer targets of the parsers of outside input (tests/fuzz)
# with clang 19 into build/fuzz and runs each from its seed corpus for a
# fixed time, all at once (at most nproc at a time). Fails when a target
# crashes, trips a sanitizer or breaks one of its assertions; the input is
# kept in build/fuzz/findings/<target>/ and the target's output printed.
# Installs what is missing first.
#   QUORVEL_FUZZ_SECONDS=N     run time of each target (default 20)
#   QUORVEL_FUZZ_TARGETS="a b" which targets to run (default: all, by name without _fuzz)
#   QUORVEL_FUZZ_JOBS=N        targets run at once (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# clang 14 cannot compile this code base with libstdc++ 12 (std::expected);
# Debian's clang 19 can, and its runtime package brings libFuzzer.
FUZZ_PACKAGES=(clang-19 libclang-rt-19-dev)
missing=()
for p in "${FUZZ_PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "error: these Debian packages are missing: ${missing[*]}" >&2
    echo "run as root:  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

seconds=${QUORVEL_FUZZ_SECONDS:-20}
jobs=${QUORVEL_FUZZ_JOBS:-$(nproc)}
dir=build/fuzz
launcher=()
if command -v ccache >/dev/null 2>&1 && [ -z "${CI:-}" ]; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

echo "=== fuzz: configure and build ($dir)"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_FUZZ=ON \
      -DQUORVEL_BENCHMARKS=OFF -DQUORVEL_PCH=OFF \
      -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "$jobs" --target quorvel_fuzz

if [ -n "${QUORVEL_FUZZ_TARGETS:-}" ]; then
  targets=$QUORVEL_FUZZ_TARGETS
else
  targets=$(cd tests/fuzz/corpus && ls)
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
# Symbolised reports where a symbolizer is installed (addresses otherwise).
for s in /usr/lib/llvm-19/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  if [ -n "$s" ] && [ -x "$s" ]; then
    export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$s}
    break
  fi
done
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
results="$dir/results"
rm -rf "$results" "$dir/findings"
mkdir -p "$results"

# One target: a fresh working corpus from the seeds (the seeds stay as they
# are), crashes kept under findings/<target>/.
run_one() {
  local t=$1 work="$dir/work/$1" found="$dir/findings/$1"
  rm -rf "$work"
  mkdir -p "$work" "$found"
  cp tests/fuzz/corpus/"$t"/* "$work"/
  if "$dir/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
       -print_final_stats=1 -artifact_prefix="$found/" "$work" >"$results/$t.log" 2>&1; then
    echo ok >"$results/$t.status"
  else
    echo failed >"$results/$t.status"
  fi
}

echo "=== fuzz: $(echo $targets | wc -w) targets, ${seconds} s each, $jobs at a time"
running=0
for t in $targets; do
  if [ ! -x "$dir/fuzz/${t}_fuzz" ]; then
    echo "unknown fuzz target '$t'" >&2
    exit 2
  fi
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
passed=0
failed=0
for t in $targets; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$results/$t.log" | grep -o '[0-9]*$' || true)
  if [ "$(cat "$results/$t.status")" = ok ]; then
    echo "fuzz $t: ok (${runs:-?} runs)"
    passed=$((passed + 1))
  else
    echo "fuzz $t: FAILED; the input is in $dir/findings/$t/"
    tail -n 60 "$results/$t.log"
    failed=$((failed + 1))
    status=1
  fi
done
if [ "$failed" -eq 0 ]; then
  echo "fuzz: every target ran clean ($passed targets)"
else
  echo "fuzz: $failed of $((passed + failed)) targets found a fault"
fi
exit $status
