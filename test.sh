#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -uo pipefail
cd "$(dirname "$0")"
case "${1:-}" in
  -h|--help) echo "usage: ./test.sh   installs what is missing, builds every tree and runs every test; ends with"
             echo "                   'N passed, N failed, N skipped' and exits non-zero if any failed"; exit 0 ;;
  --version) echo "test.sh (Orlo Metadata) $(sed -n 's/^project(OrloMetadata VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"; exit 0 ;;
  "") ;;
  *) echo "test.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
esac
. scripts/setup.sh
ORLO_NEED_WINE=1 orlo_setup || { echo "test.sh: package set-up failed"; exit 1; }

passed=0; failed=0; skipped=0
record() { # record NAME STATUS
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); echo "== $1: ok"; else failed=$((failed + 1)); echo "== $1: FAILED"; fi
}
ctest_counts() { # adds a ctest log's counts to the totals
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -n 1)
  if [ -n "$line" ]; then
    local total fail
    total=$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
    fail=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')
    local skip
    skip=$(grep -c -F '***Skipped' "$1")
    passed=$((passed + total - fail - skip)); failed=$((failed + fail)); skipped=$((skipped + skip))
  else
    failed=$((failed + 1))
  fi
}
run_ctest() { # run_ctest NAME DIR [ctest args]
  local name=$1 dir=$2; shift 2
  echo "== $name"
  (cd "$dir" && ctest --output-on-failure "$@") 2>&1 | tee "$dir/ctest.log"
  ctest_counts "$dir/ctest.log"
}

echo "== native build"
if orlo_build build/native -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  run_ctest "native tests" build/native -j "$(nproc)"
else
  record "native build" 1
fi

echo "== sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
if orlo_build build/asan -DCMAKE_BUILD_TYPE=Debug -DORLO_SANITIZE=ON -DORLO_BENCH=OFF; then
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest "sanitizer tests" build/asan -j "$(nproc)"
else
  record "sanitizer build" 1
fi

echo "== fuzz build"
if CC=clang CXX=clang++ orlo_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_FUZZ=ON -DORLO_BENCH=OFF; then
  mkdir -p build/fuzz/corpus
  build/fuzz/fuzz/fuzz_preanalyser -runs=200000 -max_total_time=60 -seed=1 build/fuzz/corpus > build/fuzz/fuzz.log 2>&1
  st=$?; tail -n 3 build/fuzz/fuzz.log; record "fuzz (bounded run)" $st
else
  record "fuzz build" 1
fi

echo "== Windows build (i686 mingw-w64)"
if orlo_build_win; then
  prefix=$(mktemp -d /tmp/orlo-wine-test.XXXXXX)
  echo "== fresh Wine prefix $prefix"
  orlo_wine_prefix "$prefix"
  run_ctest "Windows tests under Wine" build/win32
  wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
  rm -rf "$prefix"
else
  record "Windows build" 1
fi

echo
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
