#!/usr/bin/env bash
# Tracks per second of orlo-host under Wine, for batches of distinct music-like tracks in WAV,
# FLAC, Ogg Vorbis and MP3 (decoded by the platform's parsers and decoders), per job count and
# per way of running the batch, the ways side by side in interleaved repetitions:
#   threads       one process, a thread per job, no pinning (ORLO_HOST_PIN=0)
#   taskset       the same, the whole Wine process tree (wineserver too) pinned to one CPU
#   taskset-free  the same under taskset, but the wineserver started beforehand on every CPU
#   workers       as orlo-host runs a batch by default: one job pinned to its CPU, N jobs in N
#                 worker processes each pinned to a CPU of its own
#   workers-server-pinned  the same with the wineserver started beforehand on one CPU (PIN_CPU)
# Every batch's output is kept in a folder under build/ (printed at the start and the end), with
# a results table (results.tsv: one line per batch) and the summary (summary.txt).
#   bench/host_bench.sh [--perf] [--keep-tracks] [DIST_DIR]
#   --perf         samples the CPU with perf (cpu-clock) and reports, for the orlo-host processes,
#                  the share of their samples in MetaOrlo.ax's image and in the kernel
#   --keep-tracks  keeps the generated tracks in the output folder
#   env: TRACKS (per format, default 16), SECONDS_PER_TRACK (180), FORMATS ("wav flac ogg mp3"),
#        JOBS ("1 8"), MODES ("threads taskset taskset-free workers"), REPS (3), PIN_CPU (the
#        CPU for taskset, default the last), OUT (the output folder), WINEPREFIX (default: a
#        fresh one in the output folder, removed after)
# A benchmark, never run by ctest.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/setup.sh"
sampling=0 keep_tracks=0
while [ $# -gt 0 ]; do
  case $1 in
    --perf) sampling=1; shift ;;
    --keep-tracks) keep_tracks=1; shift ;;
    -h|--help) sed -n '2,/^# A benchmark/p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "host_bench: unknown option $1"; exit 2 ;;
    *) break ;;
  esac
done
DIST=$(realpath "${1:-$ROOT/dist/win32}")
TRACKS=${TRACKS:-16}
SECONDS_PER_TRACK=${SECONDS_PER_TRACK:-180}
FORMATS=${FORMATS:-wav flac ogg mp3}
JOBS=${JOBS:-1 8}
MODES=${MODES:-threads taskset taskset-free workers}
REPS=${REPS:-3}
PIN_CPU=${PIN_CPU:-$(($(nproc) - 1))}
[ -f "$DIST/orlo-host.exe" ] || { echo "host_bench: $DIST/orlo-host.exe is missing: build the Windows tree first"; exit 1; }
command -v ffmpeg > /dev/null || { echo "host_bench: ffmpeg is missing"; exit 1; }
if [ $sampling = 1 ] && ! perf record -q -e cpu-clock -o /dev/null -- true > /dev/null 2>&1; then
  echo "host_bench: --perf: perf cannot sample here (perf_event_paranoid, or no perf)"; exit 1
fi

OUT=${OUT:-$ROOT/build/host-bench/$(date -u +%Y%m%d-%H%M%S)}
mkdir -p "$OUT/logs" "$OUT/db"
OUT=$(realpath "$OUT")
echo "host_bench: output in $OUT"
own_prefix=0
[ -n "${WINEPREFIX:-}" ] || own_prefix=1
orlo_wine_prefix "${WINEPREFIX:-$OUT/prefix}"
saved=$(orlo_get_location || true)
cleanup() {
  wineserver -k 2>/dev/null || true
  if [ $own_prefix = 0 ]; then
    if [ -n "$saved" ]; then orlo_set_location "$saved"
    else orlo_clear_location; fi
  else
    rm -rf "$OUT/prefix"
  fi
  wineserver -w
  [ $keep_tracks = 1 ] || rm -rf "$OUT/tracks"
  echo "host_bench: output kept in $OUT"
}
trap cleanup EXIT
orlo_set_location "$(winepath -w "$OUT/db" | tr -d '\r')"
wine "$DIST/orlo-host.exe" register "$DIST" > "$OUT/logs/register.txt" 2>&1

# Distinct tracks: per track its own two partials, its own share of noise, level and swell, so
# that no two files (nor their pages in the cache) are the same. CD format, then encoded.
make_track() { # make_track INDEX WAV_OUT
  local i=$1 f1 f2 noise level swell
  f1=$((110 + 37 * i)) f2=$((330 + 53 * i))
  noise=0.$((5 + i % 30)) level=0.$((30 + 7 * i % 60)) swell=0.$((11 + 13 * i % 80))
  local ch="(0.6*sin(2*PI*$f1*t)+0.3*sin(2*PI*$f2*t)+$noise*(2*random(CH)-1))*$level*(0.55+0.45*sin(2*PI*$swell*t+CH))"
  ffmpeg -nostdin -loglevel error -y -f lavfi \
    -i "aevalsrc=exprs='${ch//CH/0}|${ch//CH/1}':s=44100:d=$SECONDS_PER_TRACK" -c:a pcm_s16le "$2"
}
encode() { # encode FORMAT WAV OUT
  case $1 in
    wav) mv "$2" "$3" ;;
    ogg) ffmpeg -nostdin -loglevel error -y -i "$2" -c:a libvorbis -q:a 5 "$3" ;;
    mp3) ffmpeg -nostdin -loglevel error -y -i "$2" -c:a libmp3lame -b:a 192k "$3" ;;
    *) ffmpeg -nostdin -loglevel error -y -i "$2" "$3" ;;
  esac
  rm -f "$2"
}
export -f make_track encode
export SECONDS_PER_TRACK
n=0
for f in $FORMATS; do
  mkdir -p "$OUT/tracks/$f"
  for i in $(seq 1 "$TRACKS"); do
    n=$((n + 1))
    echo "$n $OUT/tracks/$f/t$(printf %03d "$i").raw.wav $f $OUT/tracks/$f/t$(printf %03d "$i").$f"
  done
done | xargs -P "${ORLO_JOBS:-6}" -L 1 bash -c 'make_track "$0" "$1" && encode "$2" "$1" "$3"'
echo "tracks: $TRACKS per format of $SECONDS_PER_TRACK s, 16-bit stereo 44100 Hz, made by make_track in $0" > "$OUT/tracks.txt"

# run FORMAT JOBS MODE LOG: one batch as MODE runs it; its log holds the host's output.
run() {
  local f=$1 jobs=$2 mode=$3 log=$4 pre=() env=(ORLO_HOST_PIN=0)
  wineserver -w
  case $mode in
    threads) ;;
    taskset) pre=(taskset -c "$PIN_CPU") ;;
    taskset-free) pre=(taskset -c "$PIN_CPU"); wineserver -p ;;
    workers) env=() ;;
    workers-server-pinned) env=(); taskset -c "$PIN_CPU" wineserver -p ;;
    *) echo "host_bench: unknown mode $mode"; exit 2 ;;
  esac
  if [ $sampling = 1 ]; then
    pre=(perf record -q -e cpu-clock -F 999 -o "${log%.txt}.perf" -- "${pre[@]}")
  fi
  local status=0
  env "${env[@]}" "${pre[@]}" wine "$DIST/orlo-host.exe" acquire --jobs "$jobs" --timing "$OUT/tracks/$f"/t*."$f" \
    > "$log" 2>&1 || status=$?
  case $mode in taskset-free | workers-server-pinned) wineserver -k ;; esac
  return $status
}

# shares PERF_DATA LOG: the orlo-host processes' samples in MetaOrlo.ax and in the kernel
shares() {
  local base size
  base=$(sed -n 's/^timing: module MetaOrlo.ax at 0x\([0-9a-f]*\), \([0-9]*\) bytes$/\1/p' "$2")
  size=$(sed -n 's/^timing: module MetaOrlo.ax at 0x\([0-9a-f]*\), \([0-9]*\) bytes$/\2/p' "$2")
  perf script -i "$1" -F comm,pid,ip 2>/dev/null | python3 -c '
import collections, sys
base, size = (int(sys.argv[1], 16), int(sys.argv[2])) if len(sys.argv) > 2 else (0, 0)
host, samples = set(), []
for line in sys.stdin:
    f = line.split()
    if len(f) < 3:
        continue
    comm, pid, ip = " ".join(f[:-2]), f[-2], int(f[-1], 16)
    if comm.startswith("orlo-host"):
        host.add(pid)
    samples.append((pid, ip))
mine = [ip for pid, ip in samples if pid in host]
if not mine:
    print("no samples\tno samples")
else:
    module = sum(base <= ip < base + size for ip in mine) if size else None
    kernel = sum(ip >= 1 << 63 for ip in mine)
    m = "?" if module is None else f"{100 * module / len(mine):.1f}%"
    print(f"{m}\t{100 * kernel / len(mine):.1f}% ({len(mine)} samples)")
' ${base:+"$base" "$size"}
}

wineserver -w
wine "$DIST/orlo-host.exe" acquire --graph-only "$OUT/tracks/${FORMATS%% *}"/t001.* > /dev/null 2>&1  # warm up
printf 'rep\tformat\tjobs\tmode\ttracks_per_s\twall_s\tmodule_share\tkernel_share\n' > "$OUT/results.tsv"
failed=0
# Interleaved: every mode of a format and job count runs once per repetition, one after another.
for rep in $(seq 1 "$REPS"); do
  for f in $FORMATS; do
    for jobs in $JOBS; do
      for mode in $MODES; do
        log=$OUT/logs/$f-jobs$jobs-$mode-rep$rep.txt
        rate=FAILED wall=- module=- kernel=-
        if run "$f" "$jobs" "$mode" "$log"; then
          wall=$(sed -n 's/^timing: [0-9]* tracks in \([0-9.]*\) s wall.*/\1/p' "$log")
          rate=$(awk -v n="$TRACKS" -v w="$wall" 'BEGIN { printf "%.2f", n / w }')
          if [ $sampling = 1 ]; then
            IFS=$'\t' read -r module kernel < <(shares "${log%.txt}.perf" "$log")
          fi
        else
          failed=$((failed + 1))
          echo "host_bench: $f, $jobs jobs, $mode failed: see $log"
        fi
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$f" "$jobs" "$mode" "$rate" "$wall" "$module" "$kernel" |
          tee -a "$OUT/results.tsv" | tr '\t' ' '
      done
    done
  done
done

# The summary: per format and job count, each mode's median tracks/s (and min..max), and its
# ratio to the first mode's median.
python3 - "$OUT/results.tsv" "$MODES" "$TRACKS" "$SECONDS_PER_TRACK" "$REPS" "$sampling" <<'PY' | tee "$OUT/summary.txt"
import collections, statistics, sys
path, modes, tracks, seconds, reps, sampling = sys.argv[1], sys.argv[2].split(), *sys.argv[3:]
rates, shares, order = collections.defaultdict(list), collections.defaultdict(list), []
for row in list(open(path))[1:]:
    rep, fmt, jobs, mode, rate, wall, module, kernel = row.rstrip("\n").split("\t")
    if (fmt, jobs) not in order:
        order.append((fmt, jobs))
    rates[fmt, jobs, mode].append(None if rate == "FAILED" else float(rate))
    shares[fmt, jobs, mode].append(f"module {module}, kernel {kernel}")
print(f"orlo-host under Wine: {tracks} distinct tracks of {seconds} s per format, {reps} interleaved repetitions")
print("tracks/s, median (min..max) of the repetitions; x: against the median of " + modes[0])
print(f"{'format':6} {'jobs':>4}  " + "  ".join(f"{m:>24}" for m in modes))
for fmt, jobs in order:
    cells, first = [], None
    for m in modes:
        got = rates[fmt, jobs, m]
        ok = [r for r in got if r is not None]
        if not got:
            cells.append(f"{'-':>24}")
            continue
        if len(ok) < len(got):
            cells.append(f"{'FAILED':>24}")
            continue
        med = statistics.median(ok)
        first = med if first is None else first
        cells.append(f"{med:6.2f} ({min(ok):.2f}..{max(ok):.2f}) {med / first:4.1f}x")
    print(f"{fmt:6} {jobs:>4}  " + "  ".join(cells))
if sampling == "1":
    print("CPU samples of the orlo-host processes (last repetition): in MetaOrlo.ax, in the kernel")
    for fmt, jobs in order:
        print(f"{fmt:6} {jobs:>4}  " + "; ".join(f"{m}: {shares[fmt, jobs, m][-1]}" for m in modes))
PY
[ $failed = 0 ] || { echo "host_bench: $failed batches failed"; exit 1; }
