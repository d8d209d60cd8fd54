#!/usr/bin/env python3
"""orlo-level on audio files against ffmpeg's ebur128 filter and libebur128, on the same files,
one process at a time and in parallel; figures as ratios, from one run.

    bench/level_bench.py [--native build/native] [--before OLD_ORLO_LEVEL] [--tracks 20] [--jobs 4]

Makes TRACKS three-minute stereo 16-bit 44.1 kHz WAV files (pink noise under a slow tremolo,
made by ffmpeg), read once before timing so that they come from the page cache, and one 10-hour
mono 16-bit WAV of real audio (the first track's left channel over and over, 3.2 GB on disk),
whose pages are dropped from the cache before each run on it (posix_fadvise DONTNEED on the
file: only its pages, no other process's), so that its 500 reads go to the disk. Times are the best of three runs;
bytes read are the kernel's count (rchar) of what the timed processes read. --before names an
orlo-level built from an earlier tree, timed on the same files for a before/after figure.
A benchmark, never run by ctest.
"""
import argparse
import contextlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rchar():
    # Counts this process's reads and those of the children it has waited for.
    with open("/proc/self/io") as io:
        for line in io:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def timed(commands, repeats=3):
    """Runs the commands at once (one each, in parallel) and waits for all: best wall time in
    seconds and the bytes the processes read in that run."""
    best, best_bytes = None, 0
    for _ in range(repeats):
        before = rchar()
        start = time.perf_counter()
        procs = [subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for c in commands]
        for p, c in zip(procs, commands):
            _, err = p.communicate()
            if p.returncode != 0:
                sys.exit("level_bench: %s failed: %s" % (" ".join(c[:2]), err.decode(errors="replace")[-300:]))
        elapsed = time.perf_counter() - start
        read = rchar() - before
        if best is None or elapsed < best:
            best, best_bytes = elapsed, read
    return best, best_bytes


@contextlib.contextmanager
def scratch(prefix, keep):
    """A folder for the generated files, removed afterwards unless kept."""
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        yield work
    finally:
        if keep:
            print("files kept in", work)
        else:
            shutil.rmtree(work)


def split(files, jobs):
    return [files[k::jobs] for k in range(jobs) if files[k::jobs]]


def make_tracks(work, count, seconds):
    files, procs = [], []
    for i in range(count):
        path = os.path.join(work, "track%02d.wav" % i)
        files.append(path)
        source = "anoisesrc=d=%d:c=pink:seed=%d:a=%.2f" % (seconds, i + 1, 0.15 + 0.02 * (i % 8))
        procs.append(subprocess.Popen(
            ["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", source,
             "-af", "tremolo=f=0.2:d=0.6", "-ac", "2", "-ar", "44100", "-c:a", "pcm_s16le", path]))
        if len(procs) == 4:
            for p in procs:
                p.wait()
            procs = []
    for p in procs:
        p.wait()
    return files


def make_long_wav(path, seconds, source, rate=44100):
    """A mono 16-bit WAV of `seconds`, the left channel of the stereo WAV `source` repeated."""
    mono = os.path.join(os.path.dirname(path), "mono.raw")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", source, "-af", "pan=mono|c0=c0", "-ar", str(rate),
                    "-f", "s16le", mono], check=True)
    with open(mono, "rb") as f:
        chunk = f.read()
    os.remove(mono)
    data = seconds * rate * 2
    header = b"RIFF" + struct.pack("<I", 36 + data) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", data)
    with open(path, "wb") as f:
        f.write(header)
        left = data
        while left > 0:
            f.write(chunk[:left])
            left -= min(left, len(chunk))
        f.flush()
        os.fsync(f.fileno())


def drop_cached(path):
    """Drops the file's pages from the page cache, so that the next read goes to the disk."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def timed_cold(command, path, repeats=3):
    """Best wall time of `command` with `path` dropped from the page cache before each run."""
    best = None
    for _ in range(repeats):
        drop_cached(path)
        t, _ = timed([command], repeats=1)
        best = t if best is None or t < best else best
    return best


def warm(files):
    for path in files:
        with open(path, "rb") as f:
            while f.read(1 << 22):
                pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--native", default=os.path.join(ROOT, "build", "native"))
    ap.add_argument("--before", help="an orlo-level from an earlier tree, for a before/after figure")
    ap.add_argument("--tracks", type=int, default=20)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", action="store_true", help="keep the generated files")
    args = ap.parse_args()

    level = os.path.join(args.native, "cli", "orlo-level")
    ebur = os.path.join(args.native, "bench", "ebur128-files")
    for tool in (level, ebur):
        if not os.access(tool, os.X_OK):
            sys.exit("level_bench: %s is missing: build the native tree first" % tool)
    if shutil.which("ffmpeg") is None:
        subprocess.run(["bash", "-c", ". scripts/setup.sh && ORLO_NEED_BENCH=1 orlo_setup"], cwd=ROOT, check=True)

    with scratch("orlo-level-bench.", args.keep) as work:
        tracks = make_tracks(work, args.tracks, 180)
        long_wav = os.path.join(work, "ten_hours.wav")
        make_long_wav(long_wav, 10 * 3600, tracks[0])
        warm(tracks)
        size = sum(os.path.getsize(f) for f in tracks)
        audio_seconds = 180.0 * len(tracks)
        print("%d three-minute WAV files, %.1f MB; jobs %d" % (len(tracks), size / 1e6, args.jobs))

        rows = {}

        def row(name, commands):
            rows[name] = timed(commands)
            t, read = rows[name]
            print("  %-36s %9.1f ms  %8.0fx real time  read %6.1f MB (%5.1f%% of the files)"
                  % (name, 1e3 * t, audio_seconds / t, read / 1e6, 100.0 * read / size))

        seed = ["--seed", "1"]
        row("orlo-level, one process", [[level] + seed + tracks])
        row("orlo-level, %d processes" % args.jobs, [[level] + seed + part for part in split(tracks, args.jobs)])
        if args.before:
            row("orlo-level before, one process", [[args.before] + seed + tracks])
        row("libebur128, one process", [[ebur] + tracks])
        row("libebur128, %d processes" % args.jobs, [[ebur] + part for part in split(tracks, args.jobs)])
        # The peak as the others measure it (ebur128-files, orlo-level): the sample peak.
        ff = lambda f: ["ffmpeg", "-nostats", "-hide_banner", "-i", f, "-af", "ebur128=peak=sample", "-f", "null", "-"]
        row("ffmpeg ebur128, one at a time", [["sh", "-c", " && ".join(
            " ".join(ff(f)) + " 2>/dev/null" for f in tracks)]])
        row("ffmpeg ebur128, %d processes" % args.jobs, [["sh", "-c", " && ".join(
            " ".join(ff(f)) + " 2>/dev/null" for f in part)] for part in split(tracks, args.jobs)])

        # Per file, alone: the share of its bytes one run reads.
        shares = []
        for f in tracks:
            _, read = timed([[level] + seed + [f]], repeats=1)
            shares.append(read / os.path.getsize(f))
        blocks_share = 500 * 1024 * 4 / os.path.getsize(tracks[0])

        long_t = timed_cold([level] + seed + [long_wav], long_wav)
        drop_cached(long_wav)
        _, long_read = timed([[level] + seed + [long_wav]], repeats=1)
        warm_long_t, _ = timed([[level] + seed + [long_wav]])
        if args.before:
            old_long_t = timed_cold([args.before] + seed + [long_wav], long_wav, repeats=1)

        one = rows["orlo-level, one process"][0]
        par = rows["orlo-level, %d processes" % args.jobs][0]
        print("\nSummary")
        if args.before:
            print("  %-52s %7.1fx  (goal >= 4x)" % ("orlo-level before / now, one process",
                                                     rows["orlo-level before, one process"][0] / one))
        print("  %-52s %7.1fx" % ("libebur128 / orlo-level, one process", rows["libebur128, one process"][0] / one))
        print("  %-52s %7.1fx" % ("libebur128 / orlo-level, %d processes" % args.jobs,
                                  rows["libebur128, %d processes" % args.jobs][0] / par))
        print("  %-52s %7.1fx" % ("ffmpeg ebur128 / orlo-level, one at a time",
                                  rows["ffmpeg ebur128, one at a time"][0] / one))
        print("  %-52s %7.1fx" % ("ffmpeg ebur128 / orlo-level, %d processes" % args.jobs,
                                  rows["ffmpeg ebur128, %d processes" % args.jobs][0] / par))
        print("  %-52s %6.2f%% to %.2f%%  (the 500 measured blocks alone: %.2f%%)"
              % ("bytes read per 3-minute file", 100 * min(shares), 100 * max(shares), 100 * blocks_share))
        print("  %-52s %7.1f ms  (goal < 50 ms), read %.2f MB of %.0f MB; %.1f ms from the page cache"
              % ("orlo-level on a 10-hour WAV, from the disk", 1e3 * long_t, long_read / 1e6,
                 os.path.getsize(long_wav) / 1e6, 1e3 * warm_long_t))
        if args.before:
            print("  %-52s %7.1f ms" % ("orlo-level before on the 10-hour WAV", 1e3 * old_long_t))


if __name__ == "__main__":
    main()
