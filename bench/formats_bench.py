#!/usr/bin/env python3
"""orlo-level on the compressed formats a library holds, against libebur128, ffmpeg's ebur128
filter and loudgain, on the same files; figures as ratios (the peer's time / orlo-level's), from
one run.

    bench/formats_bench.py [--native build/native] [--tracks 20] [--jobs NPROC] [--no-hour]

Makes TRACKS three-minute stereo 44.1 kHz tracks (pink noise under a slow tremolo, by ffmpeg)
and encodes each as MP3 (LAME VBR -q 2), Ogg Vorbis (-q 5), M4A (FFmpeg's AAC, 192 kb/s) and
FLAC, plus one one-hour MP3. libebur128 reads through libsndfile, M4A through FFmpeg's
libraries. Every file is read once before timing, so all come from the page cache. Times are the
best of three rounds (one for the hour-long file), every command once a round, so that load that
comes and goes falls on all alike. Each line also gives the share of the samples orlo-level
decoded (its own count: pre-roll included) and how many of its profiles are byte for byte those
of --decode-all on the same files. Goals: at least 5x ahead of libebur128 on every compressed
format for the three-minute tracks, and at least 100x on the hour-long MP3. A benchmark, never run by ctest.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from level_bench import ROOT, make_tracks, scratch, split, timed, warm  # noqa: E402

# name, extension, encoder, and whether libsndfile reads it (else libebur128 is fed by FFmpeg).
FORMATS = [
    ("MP3", "mp3", ["-c:a", "libmp3lame", "-q:a", "2"], True),
    ("Ogg", "ogg", ["-c:a", "libvorbis", "-q:a", "5"], True),
    ("M4A", "m4a", ["-c:a", "aac", "-b:a", "192k"], False),
    ("FLAC", "flac", ["-c:a", "flac"], True),
]


def encode(sources, ext, args, jobs):
    out, procs = [], []
    for src in sources:
        dst = src[:-4] + "." + ext
        out.append(dst)
        procs.append(subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src] + args + [dst]))
        if len(procs) >= jobs:
            procs.pop(0).wait()
    for p in procs:
        p.wait()
    return out


def decoded_share(level, files):
    """orlo-level's own count of the frames it decoded, over the frames of the tracks."""
    text = subprocess.run([level] + files, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True).stdout
    decoded = sum(int(n) for n in re.findall(r"^  decoded +(\d+) frames", text, re.M))
    total = sum(int(n) for n in re.findall(r"^  duration .*\((\d+) frames\)", text, re.M))
    return decoded / total if total else float("nan")


def exactness(level, files):
    """Sparse decoding against --decode-all on the same files: how many profiles are identical,
    and the largest difference in level (hundredths of a dB) among the others."""
    runs = [subprocess.run([level, "--json"] + extra + files, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           text=True).stdout.splitlines() for extra in ([], ["--decode-all"])]
    same = sum(a == b for a, b in zip(*runs))
    level_of = lambda line: int(re.search(r'"weightedLevel":(-?\d+)', line).group(1))
    worst = max([abs(level_of(a) - level_of(b)) for a, b in zip(*runs) if a != b] or [0])
    return "%d of %d identical to --decode-all%s" % (same, len(files), "" if same == len(files) else
                                                      ", level within %.2f dB" % (worst / 100.0))


def peers(files, jobs, ebur):
    ff = lambda f: "ffmpeg -nostdin -nostats -hide_banner -i '%s' -af ebur128=peak=sample -f null - 2>/dev/null" % f
    lg = ["loudgain", "-q", "-s", "s"]
    return [
        ("libebur128", [[ebur] + files], [[ebur] + part for part in split(files, jobs)]),
        ("ffmpeg ebur128", [["sh", "-c", " && ".join(ff(f) for f in files)]],
         [["sh", "-c", " && ".join(ff(f) for f in part)] for part in split(files, jobs)]),
        ("loudgain", [lg + files], [lg + part for part in split(files, jobs)]),
    ]


def compare(name, files, level, ebur, jobs, repeats):
    """Each command timed once a round, round after round, best of the rounds: load that comes and
    goes on the machine falls on orlo-level and the peers alike."""
    share = decoded_share(level, files)
    runs = [("orlo-level", [[level] + files], [[level, "--jobs", str(jobs)] + files])] + peers(files, jobs, ebur)
    best = {}
    for _ in range(repeats):
        for who, serial, parallel in runs:
            for key, commands in ((who, serial), (who + " parallel", parallel)):
                t, _ = timed(commands, 1)
                best[key] = min(best.get(key, t), t)
    one, many = best["orlo-level"], best["orlo-level parallel"]
    print("%-5s orlo-level %8.1f ms one process, %8.1f ms --jobs %d; decoded %5.1f%% of the samples; %s"
          % (name, 1e3 * one, 1e3 * many, jobs, 100 * share, exactness(level, files)))
    ratios = {}
    for peer, _, _ in runs[1:]:
        t1, tn = best[peer], best[peer + " parallel"]
        ratios[peer] = (t1 / one, tn / many)
        print("      %-15s %8.1f ms one process, %8.1f ms %d processes: %6.1fx and %6.1fx"
              % (peer, 1e3 * t1, 1e3 * tn, jobs, t1 / one, tn / many))
    return share, ratios


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--native", default=os.path.join(ROOT, "build", "native"))
    ap.add_argument("--tracks", type=int, default=20)
    ap.add_argument("--jobs", type=int, default=min(os.cpu_count() or 1, 64))  # orlo-level takes 1..64
    ap.add_argument("--no-hour", action="store_true", help="leave out the hour-long MP3")
    ap.add_argument("--keep", action="store_true", help="keep the generated files")
    args = ap.parse_args()

    level = os.path.join(args.native, "cli", "orlo-level")
    ebur = os.path.join(args.native, "bench", "ebur128-files")
    ebur_ffmpeg = ebur + "-ffmpeg"
    for tool in (level, ebur, ebur_ffmpeg):
        if not os.access(tool, os.X_OK):
            sys.exit("formats_bench: %s is missing: build the native tree first" % tool)
    for tool in ("ffmpeg", "loudgain"):
        if shutil.which(tool) is None:
            subprocess.run(["bash", "-c", ". scripts/setup.sh && ORLO_NEED_BENCH=1 orlo_setup"], cwd=ROOT, check=True)

    with scratch("orlo-formats-bench.", args.keep) as work:
        wavs = make_tracks(work, args.tracks, 180)
        sets = [(name, encode(wavs, ext, enc, args.jobs), ebur if sndfile else ebur_ffmpeg)
                for name, ext, enc, sndfile in FORMATS]
        hour = None
        if not args.no_hour:
            hour = os.path.join(work, "hour.mp3")
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            "anoisesrc=d=3600:c=pink:seed=3:a=0.2,tremolo=f=0.2:d=0.6", "-ac", "2", "-ar",
                            "44100", "-c:a", "libmp3lame", "-q:a", "2", hour], check=True)
        warm([f for _, files, _ in sets for f in files] + ([hour] if hour else []))
        print("%d three-minute tracks per format; jobs %d" % (args.tracks, args.jobs))
        results = [(name,) + compare(name, files, level, peer, args.jobs, 3) for name, files, peer in sets]
        if hour:
            results.append(("1-hour MP3",) + compare("1 h", [hour], level, ebur, 1, 1))

        print("\nSummary: the peer's time / orlo-level's (one process; in parallel)")
        for name, share, ratios in results:
            goal = 100.0 if name.startswith("1-hour") else 5.0
            lib = ratios["libebur128"][0]
            print("  %-11s decoded %5.1f%%  libebur128 %6.1fx; %6.1fx  ffmpeg %6.1fx; %6.1fx  loudgain %6.1fx; %6.1fx"
                  "  (goal >= %gx against libebur128: %s; %s)"
                  % (name, 100 * share, lib, ratios["libebur128"][1], ratios["ffmpeg ebur128"][0],
                     ratios["ffmpeg ebur128"][1], ratios["loudgain"][0], ratios["loudgain"][1], goal,
                     "met" if lib >= goal else "NOT met", "met" if ratios["libebur128"][1] >= goal else "NOT met"))


if __name__ == "__main__":
    main()
