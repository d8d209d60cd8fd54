#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Reports the build steps and the test cases apart; the closing line counts the test cases, plus
# one failure for every build step that failed (its tests could not run).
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
steps_ok=0; steps_failed=0
failures=()

build_step() { # build_step NAME STATUS
  if [ "$2" -eq 0 ]; then
    steps_ok=$((steps_ok + 1)); echo "== $1: built"
  else
    steps_failed=$((steps_failed + 1)); failed=$((failed + 1)); failures+=("build: $1")
    echo "== $1: BUILD FAILED"
  fi
}
check() { # check NAME STATUS: one case that is not a GoogleTest case
  if [ "$2" -eq 0 ]; then passed=$((passed + 1)); echo "== $1: ok"
  else failed=$((failed + 1)); failures+=("$1"); echo "== $1: FAILED"; fi
}
run_ctest() { # run_ctest NAME DIR [ctest args]: counts the GoogleTest cases from the runners' output
  local name=$1 dir=$2; shift 2
  echo "== $name"
  rm -f "$dir/ctest-junit.xml"
  (cd "$dir" && ctest --output-on-failure --output-junit ctest-junit.xml \
    --test-output-size-passed 4194304 --test-output-size-failed 4194304 --test-output-truncation head "$@") 2>&1 |
    tee "$dir/ctest.log"
  local counts p f s
  counts=$(python3 scripts/count_cases.py "$dir/ctest-junit.xml")
  read -r p f s <<< "$(head -n 1 <<< "$counts")"
  passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + s))
  while IFS= read -r line; do [ -n "$line" ] && failures+=("$line"); done < <(tail -n +2 <<< "$counts")
  echo "== $name: $p cases passed, $f failed, $s skipped"
}

echo "== native build"
orlo_build_native; st=$?; build_step "native build" $st
[ $st -eq 0 ] && run_ctest "native tests" build/native -j "$(nproc)"

echo "== sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
orlo_build build/asan -DCMAKE_BUILD_TYPE=Debug -DORLO_SANITIZE=ON -DORLO_BENCH=OFF; st=$?
build_step "sanitizer build" $st
[ $st -eq 0 ] && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest "sanitizer tests" build/asan -j "$(nproc)"

echo "== fuzz build"
CC=clang CXX=clang++ orlo_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_FUZZ=ON -DORLO_BENCH=OFF; st=$?
build_step "fuzz build" $st
if [ $st -eq 0 ]; then
  mkdir -p build/fuzz/corpus
  build/fuzz/fuzz/fuzz_preanalyser -runs=200000 -max_total_time=60 -seed=1 build/fuzz/corpus > build/fuzz/fuzz.log 2>&1
  st=$?; tail -n 3 build/fuzz/fuzz.log; check "fuzz (bounded run)" $st
fi

echo "== Windows build (i686 mingw-w64)"
orlo_build_win; st=$?; build_step "Windows build" $st
if [ $st -eq 0 ]; then
  prefix=$(mktemp -d /tmp/orlo-wine-test.XXXXXX)
  echo "== fresh Wine prefix $prefix"
  orlo_wine_prefix "$prefix"
  run_ctest "Windows tests under Wine" build/win32
  wineserver -k 2>/dev/null; wineserver -w 2>/dev/null
  rm -rf "$prefix"
fi

echo
echo "build steps: $steps_ok built, $steps_failed failed"
echo "test cases: $((passed)) passed, $((failed - steps_failed)) failed, $skipped skipped"
for f in "${failures[@]}"; do echo "  FAILED: $f"; done
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
