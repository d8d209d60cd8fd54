#!/usr/bin/env python3
"""orlo-level's cost against a track's length: 3-minute, 1-hour and 10-hour files in every
compressed format, each run alone, interleaved.

    bench/length_bench.py [--native build/native] [--rounds 5] [--keep DIR] [--source real|generated]

Encodes a three-minute stereo 44.1 kHz track (real music: the game music of Debian's
drascula-music joined end to end and cut to three minutes; with --source generated, pink noise
under a slow tremolo, by ffmpeg) as MP3
CBR (128 kb/s) and VBR (LAME -q 2), FLAC, Ogg Vorbis (-q 5), Opus (96 kb/s) and M4A (FFmpeg's
AAC, 192 kb/s), and the track joined to itself 20 and 200 times into the hour-long and ten-hour files, encoded
as one stream (a copy of the packets would repeat the first track's header: its length, its
frame numbers, its encoder's delay). Each round runs orlo-level once
on every file, so that load that comes and goes falls on all alike. Per file: the best wall time,
the peak resident memory of that process (by GNU time), and the bytes it read from files
(rchar: the file and the program's own libraries alike) against the file's size. Goals: a 10-hour file costs at
most 2x a 3-minute one, stays under 64 MB and reads under 5% of itself. A benchmark, never run
by ctest.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from level_bench import ROOT, make_tracks  # noqa: E402

FORMATS = [
    ("MP3 CBR", "mp3", ["-c:a", "libmp3lame", "-b:a", "128k"]),
    ("MP3 VBR", "mp3", ["-c:a", "libmp3lame", "-q:a", "2"]),
    ("FLAC", "flac", ["-c:a", "flac"]),
    ("Ogg Vorbis", "ogg", ["-c:a", "libvorbis", "-q:a", "5"]),
    ("Opus", "opus", ["-c:a", "libopus", "-b:a", "96k"]),
    ("M4A (AAC)", "m4a", ["-c:a", "aac", "-b:a", "192k"]),
]
LENGTHS = [("3 min", 1), ("1 h", 20), ("10 h", 200)]
MUSIC = "/usr/share/scummvm/drascula/audio"


def real_track(work):
    """Three minutes of the packaged game music, its tracks in order, as one 44.1 kHz stereo WAV."""
    tracks = sorted((f for f in os.listdir(MUSIC) if f.endswith(".ogg")), key=lambda f: int("".join(
        c for c in f if c.isdigit()) or 0))
    if not tracks:
        sys.exit("length_bench: no tracks in %s (apt-get install drascula-music)" % MUSIC)
    inputs = []
    for t in tracks:
        inputs += ["-i", os.path.join(MUSIC, t)]
    wav = os.path.join(work, "real.wav")
    graph = "".join("[%d:a]" % i for i in range(len(tracks))) + "concat=n=%d:v=0:a=1[a]" % len(tracks)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y"] + inputs +
                   ["-filter_complex", graph, "-map", "[a]", "-t", "180", "-ar", "44100", "-ac", "2",
                    "-c:a", "pcm_s16le", wav + ".part.wav"], check=True)
    os.rename(wav + ".part.wav", wav)
    return wav


def make_files(work, source):
    """{(format, length): path}, made side by side (a file that is there already is kept)."""
    wav = os.path.join(work, "real.wav" if source == "real" else "track00.wav")
    if not os.path.exists(wav):
        wav = real_track(work) if source == "real" else make_tracks(work, 1, 180)[0]
    files, procs = {}, []
    for i, (name, ext, enc) in enumerate(FORMATS):
        for label, copies in LENGTHS:
            out = os.path.join(work, "%s-f%d-%s.%s" % (source, i, label.replace(" ", ""), ext))
            files[(name, label)] = out
            if not os.path.exists(out):
                procs.append(subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-stream_loop",
                                               str(copies - 1), "-i", wav] + enc + [out + ".part." + ext]))
                procs[-1].out = out
    for p in procs:
        if p.wait() != 0:
            sys.exit("length_bench: encoding %s failed" % p.out)
        os.rename(p.out + ".part." + os.path.splitext(p.out)[1][1:], p.out)
    return files


def run_once(level, path, work):
    """Wall seconds, peak resident bytes and bytes read of one orlo-level run on the file. GNU
    time starts it and gives its peak: a child of this process would count this one's pages,
    which it holds until it starts orlo-level, as its own."""
    rss = os.path.join(work, "rss")
    start = time.perf_counter()
    proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss, level, path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    # Reaped only once its counters are read: a zombie keeps them, with those of the children
    # it waited for.
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    elapsed = time.perf_counter() - start
    with open("/proc/%d/io" % proc.pid) as io:
        read = next(int(line.split()[1]) for line in io if line.startswith("rchar:"))
    _, status, _ = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("length_bench: orlo-level failed on %s: %s" % (path, proc.stderr.read().decode()[-300:]))
    with open(rss) as f:
        return elapsed, int(f.read().split()[-1]) * 1024, read


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--native", default=os.path.join(ROOT, "build", "native"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--keep", help="make the files in DIR and keep them (reused when there)")
    ap.add_argument("--source", choices=["real", "generated"], default="real")
    args = ap.parse_args()
    level = os.path.join(args.native, "cli", "orlo-level")
    if not os.access(level, os.X_OK):
        sys.exit("length_bench: %s is missing: build the native tree first" % level)
    if (shutil.which("ffmpeg") is None or not os.access("/usr/bin/time", os.X_OK)
            or (args.source == "real" and not os.path.isdir(MUSIC))):
        subprocess.run(["bash", "-c", ". scripts/setup.sh && ORLO_NEED_BENCH=1 orlo_setup"], cwd=ROOT, check=True)
    work = args.keep or tempfile.mkdtemp(prefix="orlo-length-bench.")
    os.makedirs(work, exist_ok=True)
    try:
        files = make_files(work, args.source)
        for path in files.values():  # from the page cache from here on
            with open(path, "rb") as f:
                while f.read(1 << 24):
                    pass
        best = {}
        for _ in range(args.rounds):
            for key, path in files.items():
                t, rss, read = run_once(level, path, work)
                if key not in best or t < best[key][0]:
                    best[key] = (t, rss, read)
        print("%-11s %-6s %10s %10s %12s %9s" % ("format", "length", "time", "resident", "read", "of file"))
        for name, _, _ in FORMATS:
            for label, _ in LENGTHS:
                t, rss, read = best[(name, label)]
                size = os.path.getsize(files[(name, label)])
                print("%-11s %-6s %8.1f ms %7.1f MB %9.1f MB %8.2f%%"
                      % (name, label, 1e3 * t, rss / 2**20, read / 2**20, 100.0 * read / size))
        print("\nSummary: 10 h against 3 min (goals: time <= 2x, resident < 64 MB, read < 5%)")
        for name, _, _ in FORMATS:
            short, long = best[(name, "3 min")], best[(name, "10 h")]
            ratio = long[0] / short[0]
            share = long[2] / os.path.getsize(files[(name, "10 h")])
            print("  %-11s %5.2fx time, %6.1f MB, %6.2f%% read: %s" % (
                name, ratio, long[1] / 2**20, 100 * share,
                "met" if ratio <= 2 and long[1] < 64 * 2**20 and share < 0.05 else "NOT met"))
    finally:
        if not args.keep:
            shutil.rmtree(work)


if __name__ == "__main__":
    main()
