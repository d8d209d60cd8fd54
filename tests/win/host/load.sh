#!/usr/bin/env bash
# Load: 600 acquisitions in one orlo-host process, 8 at a time. Every profile must be stored
# and read back from a re-opened database as orlo-level predicts; the process's memory after
# the last acquisition may exceed that after the 20th by at most 20 MiB, about 35 KiB an
# acquisition. The heap and thread noise of Wine's GStreamer splitter and the database's own
# growth move it by 9 to 14 MiB from run to run; an engine left behind by every acquisition
# (33 KiB each, 19 MiB in all) comes on top of that and would not stay within it. The module
# must be ready to unload at the end.
# Fewer tracks would not find that leak: the noise levels off from about 300 tracks on, while a
# leaked engine grows with every track. Over 200 tracks the noise measured 4.5 to 8.2 MiB and a
# leaked engine per track 10.4 to 14.6 MiB, too close for one bound; over 600, 7.8 to 14.7 MiB
# against 23.4 to 29.6 MiB.
# load.sh DIST_DIR NATIVE_BUILD_DIR
. "$(dirname "$0")/lib.sh"
host_init "$1" "$2"
TRACKS=600
TOLERANCE=$((20 * 1024 * 1024))

host register "$DIST" > /dev/null
expect "registered" [ $? -eq 0 ]

# Eight distinct 2-second tracks, each under 75 names (links: the bytes are the same).
src=$WORK/src load=$WORK/load
mkdir -p "$src" "$load"
formats=("44100 2 16" "44100 1 16" "22050 2 16" "48000 2 16" "22050 2 8" "11025 1 8" "32000 1 16" "16000 2 8")
for i in "${!formats[@]}"; do
  set -- ${formats[$i]}
  gen "$src/t$i.wav" "$1" "$2" "$3" $(($1 * 2)) --level -$((i * 3))
done
for n in $(seq 0 $((TRACKS - 1))); do
  ln -s "$src/t$((n % 8)).wav" "$load/t$((n % 8))__$(printf %03d "$n").wav"
done
predict "$WORK/expected.jsonl" "$src"/t*.wav

start=$(date +%s)
host acquire --jobs 8 --stats "$load"/*.wav > "$WORK/acquire.txt" 2>&1
status=$?
echo "acquired in $(( $(date +%s) - start )) s"
grep -v '^\[' "$WORK/acquire.txt"
expect "all $TRACKS acquisitions succeed" [ $status -eq 0 ]
expect "every one reported stored" [ "$(grep -c ': stored as ' "$WORK/acquire.txt")" -eq $TRACKS ]

# Wine keeps no PrivateUsage, so the host prints none; its PagefileUsage counts the process's
# anonymous memory.
reading() { sed -n "s/^stats: after $1 acquisitions: .*$2 \([0-9]*\) bytes.*/\1/p" "$WORK/acquire.txt"; }
for counter in pagefile private; do
  after20=$(reading 20 $counter)
  afterAll=$(reading $TRACKS $counter)
  if [ $counter = private ] && [ -z "$after20" ] && [ -z "$afterAll" ]; then
    echo "note: the platform reports no private usage; not compared"
  elif [ -z "$after20" ] || [ -z "$afterAll" ]; then
    fail "no $counter memory readings"
  else
    expect "$counter memory after $TRACKS ($afterAll) within 20 MiB of after 20 ($after20)" \
      [ "$afterAll" -le $((after20 + TOLERANCE)) ]
  fi
done
# A graph abandoned in Wine's lost-wake-up hang keeps its filter on its stuck thread, so the
# module cannot be ready to unload then; its track was played again in a new graph.
if grep -q '^[0-9]* stuck graphs\? abandoned$' "$WORK/acquire.txt"; then
  echo "note: a stuck graph was abandoned and still holds its filter; DllCanUnloadNow not checked"
else
  expect "DllCanUnloadNow S_OK at the end" grep -q '^stats: DllCanUnloadNow: S_OK$' "$WORK/acquire.txt"
fi

# A new process re-opens the database file and reads every track back.
host show --all --json > "$WORK/actual.jsonl"
expect "the database reads back whole" [ $? -eq 0 ]
expect "all $TRACKS profiles as predicted" python3 "$here/check_profiles.py" "$WORK/expected.jsonl" "$WORK/actual.jsonl" --count $TRACKS

host unregister "$DIST" > /dev/null
finish
