#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Reports the build steps and the test cases apart; the closing line counts the test cases, plus
# one failure for every build step that failed (its tests could not run).
# Three chains run side by side, each stage with its own log: the native tree then the sanitizer
# tree; the fuzz targets and their bounded runs; the Wine prefix and the Windows tree, whose tests
# wait for the native tree's orlo-level. Then, on the trees built, the library workflow through
# run.sh (the front door). The logs are printed whole, in that order, at the end.
set -uo pipefail
cd "$(dirname "$0")"
. scripts/setup.sh
case "${1:-}" in
  -h|--help) echo "usage: ./test.sh   installs what is missing, builds every tree and runs every test; ends with"
             echo "                   'N passed, N failed, N skipped' and exits non-zero if any failed"
             echo "                   ORLO_JOBS=N: build and test with N jobs (default: every core)"; exit 0 ;;
  --version) echo "test.sh (Orlo Metadata) $(orlo_version)"; exit 0 ;;
  "") ;;
  *) echo "test.sh: unknown argument $1 (try --help)" >&2; exit 2 ;;
esac
ORLO_NEED_WINE=1 orlo_setup || { echo "test.sh: package set-up failed"; exit 1; }

jobs=${ORLO_JOBS:-$(nproc)}
# The Windows build and tests are the longest chain: it takes every core, and the other chains a
# third each. The sanitizer and fuzz trees build at a lower priority; the native tree does not,
# since the Windows tests wait for its orlo-level, nor do the fuzz runs, whose times are fixed.
side=$(( (jobs + 2) / 3 ))
low() { (renice -n 10 -p "$BASHPID" > /dev/null; "$@"); }
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
start=$(date +%s)
# The Wine prefix and every test's copy of it (see scripts/wine-test.sh) lie in one folder of
# this run's, so that what a killed test left behind is found and ended here, and nothing else.
wine_run=$(mktemp -d /tmp/orlo-wine-test.XXXXXX) || exit 1
export ORLO_TEST_PREFIX_DIR=$wine_run
end_wine_run() {
  local p
  for p in "$wine_run"/*/prefix; do [ -d "$p" ] && WINEPREFIX=$p wineserver -k 2>/dev/null; done
  rm -rf "$wine_run"
}
# The background chains ignore an interrupt: end them, and all they started, by their ids.
kill_tree() { local c; for c in $(pgrep -P "$1"); do kill_tree "$c"; done; kill -TERM "$1" 2>/dev/null; }
trap 'trap "" INT TERM; for j in $(jobs -p); do kill_tree "$j"; done; end_wine_run; exit 130' INT TERM

# stage NAME COMMAND...: runs COMMAND with its output in NAME.log and its status in NAME.status.
stage() {
  local name=$1; shift
  local t0=$SECONDS
  "$@" > "$logs/$name.log" 2>&1
  local st=$?
  echo "$st" > "$logs/$name.status"
  echo ">> $name: status $st, $((SECONDS - t0)) s (at $(( $(date +%s) - start )) s)"
  return $st
}
ok() { [ "$(cat "$logs/$1.status" 2>/dev/null)" = 0 ]; }
wait_for() { while [ ! -f "$logs/$1.status" ]; do sleep 1; done; }
ctest_in() { # ctest_in DIR [ctest args]: a tree's tests, reported in DIR/ctest-junit.xml
  local dir=$1; shift
  rm -f "$dir/ctest-junit.xml"
  (cd "$dir" && ctest --output-on-failure --output-junit ctest-junit.xml \
    --test-output-size-passed 4194304 --test-output-size-failed 4194304 --test-output-truncation head "$@")
}

native_chain() {
  stage native-build orlo_build_native && stage native-tests ctest_in build/native -j "$jobs"
  stage asan-build low orlo_build build/asan -DCMAKE_BUILD_TYPE=Debug -DORLO_SANITIZE=ON -DORLO_BENCH=OFF &&
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 stage asan-tests ctest_in build/asan -j "$jobs"
}
# The fuzz targets: the engine's, and one for each reader of file bytes (fuzz/CMakeLists.txt).
fuzz_targets="preanalyser mp3 flac ffmpeg mp4 analysis ogg tracks wav_header mediadb_log"
# fuzz_one NAME SECONDS: one target's bounded run from its seeds alone (what a run finds is kept
# for that run only, so that every run repeats and reading its corpus takes no longer than the
# last one); its log's tail (its whole log is build/fuzz/NAME.log).
fuzz_one() {
  local name=$1 seconds=$2 seeds=build/fuzz/fuzz/seeds/$1 st
  rm -rf build/fuzz/corpus/$name
  mkdir -p build/fuzz/corpus/$name build/fuzz/artifacts
  build/fuzz/fuzz/fuzz_$name -max_total_time="$seconds" -seed=1 -max_len=65536 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix=build/fuzz/artifacts/$name- build/fuzz/corpus/$name $([ -d "$seeds" ] && echo "$seeds") \
    > build/fuzz/$name.log 2>&1
  st=$?
  tail -n "$([ $st = 0 ] && echo 3 || echo 60)" build/fuzz/$name.log
  return $st
}
# Every target side by side, each a stage of its own: the engine's 60 s as before, the readers'
# 45 s each.
fuzz_run() {
  local t
  for t in $fuzz_targets; do stage fuzz-$t fuzz_one "$t" "$([ $t = preanalyser ] && echo 60 || echo 45)" & done
  wait
}
fuzz_build() { CC=clang CXX=clang++ low orlo_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORLO_FUZZ=ON -DORLO_BENCH=OFF; }
# The runs start as soon as the fuzz targets are built; the rest of their tree builds meanwhile.
fuzz_chain() {
  ORLO_BUILD_TARGETS=$(printf 'fuzz_%s ' $fuzz_targets) stage fuzz-target fuzz_build || { stage fuzz-build fuzz_build; return; }
  fuzz_run &
  stage fuzz-build fuzz_build
  wait
}
# A fresh prefix, made while the trees build; each Windows test runs in a copy of it.
wine_prefix() {
  orlo_wine_prefix "$wine_run/template"
  echo "fresh Wine prefix $wine_run/template (each test runs in a copy of it)"
  [ -f "$wine_run/template/system.reg" ]
}
win_tests() {
  orlo_wine_env "$wine_run/template"
  ctest_in build/win32 -j "$jobs"
}
windows_chain() {
  stage win-build orlo_build_win || return
  wait_for native-build   # the host's end-to-end tests run the native orlo-level
  wait_for prefix
  ok prefix && stage win-tests win_tests
}

echo "== building and testing with $jobs jobs: native and sanitizer, fuzz, Windows side by side"
ORLO_JOBS=$side native_chain &
ORLO_JOBS=$side fuzz_chain &
stage prefix wine_prefix &
ORLO_JOBS=$jobs windows_chain &
wait
# The library workflow through run.sh, on the trees built above, which it must find up to date.
front_door() {
  WINEPREFIX=$wine_run/template ORLO_FRONT_TEMPLATE=$wine_run/template \
    bash scripts/wine-test.sh --persistent bash tests/front/front_door.sh "$PWD/dist/win32" "$PWD/build/native"
}
if ok native-build && ok win-build && ok prefix; then stage front-door front_door; fi
end_wine_run

passed=0; failed=0; skipped=0
steps_ok=0; steps_failed=0
failures=()

show() { # show NAME TITLE: a stage's log under its title; false when the stage never ran
  [ -f "$logs/$1.log" ] || return 1
  echo "== $2"
  cat "$logs/$1.log"
}
build_step() { # build_step NAME TITLE
  show "$1" "$2"
  if ok "$1"; then
    steps_ok=$((steps_ok + 1)); echo "== $2: built"
  else
    steps_failed=$((steps_failed + 1)); failed=$((failed + 1)); failures+=("build: $2")
    echo "== $2: BUILD FAILED"
  fi
}
check() { # check NAME TITLE: one case that is not a GoogleTest case
  show "$1" "$2" || return
  if ok "$1"; then passed=$((passed + 1)); echo "== $2: ok"
  else failed=$((failed + 1)); failures+=("$2"); echo "== $2: FAILED"; fi
}
count_ctest() { # count_ctest NAME TITLE DIR: counts the GoogleTest cases from the runners' output
  show "$1" "$2" || return
  local counts p f s
  cp "$logs/$1.log" "$3/ctest.log"
  counts=$(python3 scripts/count_cases.py "$3/ctest-junit.xml")
  read -r p f s <<< "$(head -n 1 <<< "$counts")"
  passed=$((passed + p)); failed=$((failed + f)); skipped=$((skipped + s))
  while IFS= read -r line; do [ -n "$line" ] && failures+=("$line"); done < <(tail -n +2 <<< "$counts")
  echo "== $2: $p cases passed, $f failed, $s skipped"
}

build_step native-build "native build"
count_ctest native-tests "native tests" build/native
build_step asan-build "sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer)"
count_ctest asan-tests "sanitizer tests" build/asan
build_step fuzz-build "fuzz build"
for t in $fuzz_targets; do check fuzz-$t "fuzz_$t (bounded run)"; done
build_step win-build "Windows build (i686 mingw-w64)"
if show prefix "Wine prefix" && ! ok prefix; then
  failed=$((failed + 1)); failures+=("Wine prefix"); echo "== Wine prefix: FAILED"
fi
count_ctest win-tests "Windows tests under Wine" build/win32
check front-door "the library workflow through run.sh"

echo
echo "build steps: $steps_ok built, $steps_failed failed"
echo "test cases: $((passed)) passed, $((failed - steps_failed)) failed, $skipped skipped"
for f in "${failures[@]}"; do echo "  FAILED: $f"; done
echo "all stages in $(( $(date +%s) - start )) s"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
