#!/usr/bin/env bash
# orlo-host's batch under Wine as it places its tracks by default, against every track pinned to
# one CPU and none pinned, per format, job count and kind of audio, the three side by side in
# interleaved repetitions (their order turned each repetition):
#   default   as orlo-host runs a batch when ORLO_HOST_PIN is not set (N jobs: as orlo-host
#             chooses, threads of one process or worker processes)
#   pinned    ORLO_HOST_PIN=1: every track on one CPU (N jobs: N worker processes)
#   unpinned  ORLO_HOST_PIN=0: no pinning (N jobs: N threads of one process)
# Two kinds of audio: real music (the game music of Debian's drascula-music, cut to
# SECONDS_PER_TRACK) and generated music-like signals, each converted at run time to WAV, FLAC,
# MP3, Ogg Vorbis, Opus and M4A. Every batch's output is kept in a folder under build/ (printed
# at the start and the end), with a results table (results.tsv: one line per batch) and the
# summary (summary.txt, a Markdown table: min and median seconds per mode, and the default
# against the faster of pinned and unpinned, as the median of their ratios within a repetition).
#   bench/host_bench.sh [--perf] [--keep-tracks] [DIST_DIR]
#   --perf         samples the CPU with perf (cpu-clock) and reports, for the orlo-host processes,
#                  the share of their samples in MetaOrlo.ax's image and in the kernel
#   --keep-tracks  keeps the converted tracks in the output folder
#   env: TRACKS (per format and kind, default 8), SECONDS_PER_TRACK (20), SOURCES ("real
#        generated"), FORMATS ("wav flac mp3 ogg opus m4a"), JOBS ("1 4"), MODES ("default
#        pinned unpinned"), REPS (5), OUT (the output folder), WINEPREFIX (default: a fresh one
#        in the output folder, removed after)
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
TRACKS=${TRACKS:-8}
SECONDS_PER_TRACK=${SECONDS_PER_TRACK:-20}
SOURCES=${SOURCES:-real generated}
FORMATS=${FORMATS:-wav flac mp3 ogg opus m4a}
JOBS=${JOBS:-1 4}
MODES=${MODES:-default pinned unpinned}
REPS=${REPS:-5}
MUSIC=/usr/share/scummvm/drascula/audio
[ -f "$DIST/orlo-host.exe" ] || { echo "host_bench: $DIST/orlo-host.exe is missing: build the Windows tree first"; exit 1; }
ORLO_NEED_BENCH=1 orlo_setup || { echo "host_bench: package set-up failed"; exit 1; }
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
# One wineserver for the whole run, as a media library's session has: no batch waits for one to
# start or to end.
wineserver -w
wineserver -p
orlo_set_location "$(winepath -w "$OUT/db" | tr -d '\r')"
wine "$DIST/orlo-host.exe" register "$DIST" > "$OUT/logs/register.txt" 2>&1

# Distinct generated tracks: per track its own two partials, its own share of noise, level and
# swell, so that no two files (nor their pages in the cache) are the same. CD format.
make_track() { # make_track INDEX WAV_OUT
  local i=$1 f1 f2 noise level swell
  f1=$((110 + 37 * i)) f2=$((330 + 53 * i))
  noise=0.$((5 + i % 30)) level=0.$((30 + 7 * i % 60)) swell=0.$((11 + 13 * i % 80))
  local ch="(0.6*sin(2*PI*$f1*t)+0.3*sin(2*PI*$f2*t)+$noise*(2*random(CH)-1))*$level*(0.55+0.45*sin(2*PI*$swell*t+CH))"
  ffmpeg -nostdin -loglevel error -y -f lavfi \
    -i "aevalsrc=exprs='${ch//CH/0}|${ch//CH/1}':s=44100:d=$SECONDS_PER_TRACK" -c:a pcm_s16le "$2"
}
# A real track, its first SECONDS_PER_TRACK seconds in CD format.
cut_track() { # cut_track SOURCE WAV_OUT
  ffmpeg -nostdin -loglevel error -y -i "$1" -t "$SECONDS_PER_TRACK" -ar 44100 -ac 2 -c:a pcm_s16le "$2"
}
encode() { # encode FORMAT WAV OUT
  case $1 in
    wav) cp "$2" "$3" ;;
    mp3) ffmpeg -nostdin -loglevel error -y -i "$2" -c:a libmp3lame -b:a 192k "$3" ;;
    ogg) ffmpeg -nostdin -loglevel error -y -i "$2" -c:a libvorbis -q:a 5 "$3" ;;
    opus) ffmpeg -nostdin -loglevel error -y -i "$2" -c:a libopus -b:a 128k "$3" ;;
    m4a) ffmpeg -nostdin -loglevel error -y -i "$2" -c:a aac -b:a 192k "$3" ;;
    *) ffmpeg -nostdin -loglevel error -y -i "$2" "$3" ;;
  esac
}
convert() { # convert SOURCE INDEX ORIGIN: the track in every format, under tracks/SOURCE/FORMAT/
  local wav=$OUT/tracks/$1/t$(printf %03d "$2").raw.wav f
  if [ "$1" = real ]; then cut_track "$3" "$wav"; else make_track "$2" "$wav"; fi
  for f in $FORMATS; do encode "$f" "$wav" "$OUT/tracks/$1/$f/t$(printf %03d "$2").$f"; done
  rm -f "$wav"
}
export -f make_track cut_track encode convert
export SECONDS_PER_TRACK FORMATS OUT

# The real tracks: the package's longest enough to be cut to SECONDS_PER_TRACK, in name order.
real=()
if [[ " $SOURCES " == *" real "* ]]; then
  for t in "$MUSIC"/*.ogg; do
    d=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$t")
    awk -v d="$d" -v s="$SECONDS_PER_TRACK" 'BEGIN { exit !(d >= s) }' && real+=("$t")
    [ ${#real[@]} -lt "$TRACKS" ] || break
  done
  [ ${#real[@]} = "$TRACKS" ] || { echo "host_bench: $MUSIC holds ${#real[@]} tracks of $SECONDS_PER_TRACK s or more, not $TRACKS"; exit 1; }
fi
for s in $SOURCES; do
  for f in $FORMATS; do mkdir -p "$OUT/tracks/$s/$f"; done
  for i in $(seq 1 "$TRACKS"); do
    echo "$s $i ${real[$((i - 1))]:-none}"
  done
done | xargs -P "${ORLO_JOBS:-6}" -L 1 bash -c 'convert "$0" "$1" "$2"'
{
  echo "tracks: $TRACKS per format and kind of $SECONDS_PER_TRACK s, 16-bit stereo 44100 Hz, then encoded"
  echo "real: the first $SECONDS_PER_TRACK s of ${real[*]:-none}"
  echo "generated: make_track in $0"
} > "$OUT/tracks.txt"

# run SOURCE FORMAT JOBS MODE LOG: one batch as MODE runs it; its log holds the host's output.
run() {
  local s=$1 f=$2 jobs=$3 mode=$4 log=$5 pre=() env=()
  case $mode in
    default) env=(-u ORLO_HOST_PIN) ;;
    pinned) env=(ORLO_HOST_PIN=1) ;;
    unpinned) env=(ORLO_HOST_PIN=0) ;;
    *) echo "host_bench: unknown mode $mode"; exit 2 ;;
  esac
  if [ $sampling = 1 ]; then
    pre=(perf record -q -e cpu-clock -F 999 -o "${log%.txt}.perf" --)
  fi
  env "${env[@]}" "${pre[@]}" wine "$DIST/orlo-host.exe" acquire --jobs "$jobs" --timing \
    "$OUT/tracks/$s/$f"/t*."$f" > "$log" 2>&1
}

# shares PERF_DATA LOG: the orlo-host processes' samples in MetaOrlo.ax and in the kernel
shares() {
  local base size
  base=$(sed -n 's/^timing: module MetaOrlo.ax at 0x\([0-9a-f]*\), \([0-9]*\) bytes$/\1/p' "$2")
  size=$(sed -n 's/^timing: module MetaOrlo.ax at 0x\([0-9a-f]*\), \([0-9]*\) bytes$/\2/p' "$2")
  perf script -i "$1" -F comm,pid,ip 2>/dev/null | python3 -c '
import sys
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

first=${SOURCES%% *}
wine "$DIST/orlo-host.exe" acquire --graph-only "$OUT/tracks/$first/${FORMATS%% *}"/t001.* > /dev/null 2>&1  # warm up
printf 'rep\tsource\tformat\tjobs\tmode\twall_s\tloadavg\tmodule_share\tkernel_share\n' > "$OUT/results.tsv"
read -r -a modes <<< "$MODES"
failed=0
started=$SECONDS
# Interleaved: every mode of a kind, format and job count runs once per repetition, one after
# another, in an order turned by one each repetition, so that none always runs first.
for rep in $(seq 1 "$REPS"); do
  turned=("${modes[@]:$(((rep - 1) % ${#modes[@]}))}" "${modes[@]:0:$(((rep - 1) % ${#modes[@]}))}")
  for s in $SOURCES; do
    for f in $FORMATS; do
      for jobs in $JOBS; do
        for mode in "${turned[@]}"; do
          log=$OUT/logs/$s-$f-jobs$jobs-$mode-rep$rep.txt
          wall=FAILED module=- kernel=-
          load=$(cut -d' ' -f1 /proc/loadavg)
          if run "$s" "$f" "$jobs" "$mode" "$log"; then
            wall=$(sed -n 's/^timing: [0-9]* tracks in \([0-9.]*\) s wall.*/\1/p' "$log")
            if [ $sampling = 1 ]; then
              IFS=$'\t' read -r module kernel < <(shares "${log%.txt}.perf" "$log")
            fi
          else
            failed=$((failed + 1))
            echo "host_bench: $s $f, $jobs jobs, $mode failed: see $log"
          fi
          printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$rep" "$s" "$f" "$jobs" "$mode" "$wall" "$load" "$module" \
            "$kernel" >> "$OUT/results.tsv"
        done
      done
    done
  done
  echo "host_bench: repetition $rep of $REPS done at $((SECONDS - started)) s, load $(cut -d' ' -f1-3 /proc/loadavg)"
done

# The summary: per kind, format and job count, each mode's min and median seconds, and the
# default against the mode of the better median of the other two: the median of their ratios
# within each repetition, which load that comes and goes between repetitions does not move
# (within 5%: "ok").
python3 - "$OUT/results.tsv" "$MODES" "$TRACKS" "$SECONDS_PER_TRACK" "$REPS" "$sampling" "$(nproc)" \
  "$((SECONDS - started))" <<'PY' | tee "$OUT/summary.txt"
import collections, statistics, sys
path, modes, tracks, seconds, reps, sampling, cpus, spent = sys.argv[1], sys.argv[2].split(), *sys.argv[3:]
walls, shares, loads, order = collections.defaultdict(list), collections.defaultdict(list), [], []
by_rep = collections.defaultdict(dict)
for row in list(open(path))[1:]:
    rep, source, fmt, jobs, mode, wall, load, module, kernel = row.rstrip("\n").split("\t")
    if (source, fmt, jobs) not in order:
        order.append((source, fmt, jobs))
    walls[source, fmt, jobs, mode].append(None if wall == "FAILED" else float(wall))
    by_rep[source, fmt, jobs, mode][rep] = None if wall == "FAILED" else float(wall)
    shares[source, fmt, jobs, mode].append(f"module {module}, kernel {kernel}")
    loads.append(float(load))
print(f"orlo-host under Wine: {tracks} tracks of {seconds} s per format and kind, {reps} interleaved repetitions "
      f"in {spent} s; load average (1 min) {min(loads):.1f} to {max(loads):.1f} on {cpus} CPUs")
print("seconds per batch, min / median of the repetitions; the default against the mode of the better median of the")
print("others: the median of their ratios within a repetition")
print()
others = [m for m in modes if m != "default"] if "default" in modes else []
print("| audio | format | jobs | " + " | ".join(modes) + (" | default against the better |" if others else " |"))
print("|---|---|---:|" + "---:|" * len(modes) + ("---|" if others else ""))
misses = 0
for source, fmt, jobs in order:
    cells, med = [], {}
    for m in modes:
        got = walls[source, fmt, jobs, m]
        ok = [w for w in got if w is not None]
        if not got or len(ok) < len(got):
            cells.append("FAILED" if got else "-")
            continue
        med[m] = statistics.median(ok)
        cells.append(f"{min(ok):.2f} / {med[m]:.2f}")
    verdict = []
    if others and "default" in med and all(m in med for m in others):
        best = min(others, key=lambda m: med[m])
        mine, theirs = by_rep[source, fmt, jobs, "default"], by_rep[source, fmt, jobs, best]
        ratio = statistics.median(mine[r] / theirs[r] for r in mine if r in theirs)
        within = ratio <= 1.05
        misses += not within
        verdict = [f"{ratio:.2f} of {best} ({'ok' if within else 'over 5%'})"]
    print(f"| {source} | {fmt} | {jobs} | " + " | ".join(cells + verdict) + " |")
if others:
    print()
    print(f"default within 5% of the better in {len(order) - misses} of {len(order)} cells")
if sampling == "1":
    print("CPU samples of the orlo-host processes (last repetition): in MetaOrlo.ax, in the kernel")
    for source, fmt, jobs in order:
        print(f"{source} {fmt} {jobs}: " + "; ".join(f"{m}: {shares[source, fmt, jobs, m][-1]}" for m in modes))
PY
[ $failed = 0 ] || { echo "host_bench: $failed batches failed"; exit 1; }
