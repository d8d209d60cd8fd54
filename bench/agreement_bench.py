#!/usr/bin/env python3
"""What the plug-in stores against what orlo-level predicts, per format, and whether identical
runs repeat.

    bench/agreement_bench.py [--dist dist/win32] [--native build/native] [--real N] [--copies 8]
                             [--per-style 2] [--seconds 60] [--jobs 4] [--keep]

The plug-in: orlo-host under Wine acquires every file through MetaOrlo.ax, with the platform's
parsers and decoders in front of it (GStreamer's under Wine), twice, each run into a database of
its own in a fresh prefix. orlo-level: its own readers, with its default buffers, twice. Files:
the real music of Debian's game-music packages as packaged (each track once: Ogg Vorbis, Opus,
MP3); the first COPIES of those tracks cut to SECONDS and converted at run time to WAV, FLAC, MP3,
Ogg Vorbis, Opus, M4A (AAC) and WMA; and generated music-like tracks (lufs_bench's styles,
PER_STYLE each) of SECONDS in the same formats. For each kind and format it prints how far the two
tools' weightedLevel lie apart (median, 95th percentile and largest of its size, and how many
files differ by more than 0.5 dB), and for each tool how many files' profiles differ between its
two runs (any field or histogram entry) and by how much their levels moved.
A benchmark, never run by ctest.
"""
import argparse
import collections
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from level_bench import ROOT, scratch  # noqa: E402
from lufs_bench import STYLES, parallel, real_music  # noqa: E402

ENCODERS = {
    "wav": ["-c:a", "pcm_s16le"],
    "flac": ["-c:a", "flac"],
    "mp3": ["-c:a", "libmp3lame", "-q:a", "2"],
    "ogg": ["-c:a", "libvorbis", "-q:a", "5"],
    "opus": ["-ar", "48000", "-c:a", "libopus", "-b:a", "128k"],
    "m4a": ["-c:a", "aac", "-b:a", "192k"],
    "wma": ["-c:a", "wmav2", "-b:a", "192k"],
}
PROFILE = ("duration", "version", "valid", "sampleRate", "channels", "spread", "peak", "weightedLevel",
           "histogramSum", "histogram")


def codec(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name",
                          "-of", "csv=p=0", path], stdout=subprocess.PIPE, text=True).stdout.strip()
    return {"vorbis": "ogg", "opus": "opus", "mp3": "mp3"}.get(out, out or "unknown")


def prepare(work, real, copies, per_style, seconds, jobs):
    """The files, under work/files/KIND-FORMAT/; returns {path: (kind, format)}."""
    kinds, cuts, commands = {}, [], []
    for i, f in enumerate(real):
        fmt = codec(f)
        folder = os.path.join(work, "files", "packaged-" + fmt)
        os.makedirs(folder, exist_ok=True)
        dst = os.path.join(folder, "t%03d%s" % (i, os.path.splitext(f)[1]))
        os.symlink(f, dst)
        kinds[dst] = ("packaged", fmt)
    for i, f in enumerate(real[:copies]):
        cuts.append(("real", i, ["-i", f, "-t", str(seconds)]))
    n = 0
    for style, graph in STYLES.items():
        for i in range(per_style):
            g = graph.format(D=seconds, S=i + 1, A="%.3f" % (0.05 + 0.04 * i))
            cuts.append(("generated", n, ["-f", "lavfi", "-i", g]))
            n += 1
    for kind, i, source in cuts:
        for fmt, encoder in ENCODERS.items():
            folder = os.path.join(work, "files", "%s-%s" % (kind, fmt))
            os.makedirs(folder, exist_ok=True)
            dst = os.path.join(folder, "t%03d.%s" % (i, fmt))
            kinds[dst] = (kind, fmt)
            commands.append(["ffmpeg", "-nostdin", "-v", "error", "-y"] + source +
                            ["-ac", "2", "-ar", "44100"] + encoder + [dst])
    parallel(commands, jobs)
    return kinds


def unix_path(name):
    """A path as either tool reports it, as the Unix path it names."""
    if len(name) > 2 and name[1] == ":" and name[0] in "Zz":
        name = name[2:].replace("\\", "/")
    return os.path.normpath(name)


def results(text):
    """{path: profile or None (failed)} from one JSON object a line."""
    got = {}
    for line in text.splitlines():
        if not line.startswith("{"):
            continue
        o = json.loads(line)
        ok = "error" not in o and o.get("status", "measured") == "measured" and o.get("version", 0) != 0
        got[unix_path(o["file"])] = {k: o.get(k) for k in PROFILE} if ok else None
    return got


def host_runs(dist, files, prefix, jobs):
    env = dict(os.environ, WINEPREFIX=prefix)
    setup = ". scripts/setup.sh && ORLO_NEED_WINE=1 ORLO_NEED_BENCH=1 orlo_setup >/dev/null && " \
            "orlo_wine_prefix \"$WINEPREFIX\" && orlo_no_sound_driver && echo \"$WINEDLLOVERRIDES\""
    overrides = subprocess.run(["bash", "-c", setup], cwd=ROOT, env=env, check=True, stdout=subprocess.PIPE,
                               text=True).stdout.strip().splitlines()[-1]
    env.update(WINEDEBUG="-all", WINEDLLOVERRIDES=overrides, DISPLAY="", GST_DEBUG="0")
    host = os.path.join(dist, "orlo-host.exe")
    subprocess.run(["wine", host, "register", dist], env=env, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    runs = []
    for r in (1, 2):
        db = os.path.join(prefix, "..", "db%d" % r)
        os.makedirs(db, exist_ok=True)
        win_db = subprocess.run(["winepath", "-w", db], env=env, stdout=subprocess.PIPE,
                                text=True).stdout.strip()
        subprocess.run(["bash", "-c", '. scripts/setup.sh && orlo_set_location "$1"', "-", win_db], cwd=ROOT,
                       env=env, check=True)
        out = subprocess.run(["wine", host, "acquire", "--json", "--recursive", "--jobs", str(jobs), files],
                             env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        runs.append(results(out))
    subprocess.run(["wineserver", "-k"], env=env)
    return runs


def level_runs(level, files, jobs):
    runs = []
    for _ in (1, 2):
        out = subprocess.run([level, "--json", "--recursive", "--jobs", str(jobs), files],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        runs.append(results(out))
    return runs


def p95(values):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]


def summary(kinds, host, level):
    groups = collections.defaultdict(list)
    for path, kf in kinds.items():
        groups[kf].append(path)
    print("| kind | format | files | measured by both | level apart: median / p95 / max | over 0.5 dB "
          "| plug-in runs: profiles differing, level moved at most | orlo-level runs: the same |")
    print("|---|---|---:|---:|---|---:|---|---|")
    failed = []
    for (kind, fmt), paths in sorted(groups.items()):
        both = [p for p in paths if host[0].get(p) and level[0].get(p)]
        failed += ["%s: %s" % (p, "plug-in" if not host[0].get(p) else "orlo-level") for p in paths
                   if p not in both]
        apart = [abs(host[0][p]["weightedLevel"] - level[0][p]["weightedLevel"]) / 100 for p in both]
        cells = ["%.2f / %.2f / %.2f dB" % (statistics.median(apart), p95(apart), max(apart)) if apart else "-",
                 str(sum(a > 0.5 for a in apart))]
        for runs in (host, level):
            same = [p for p in paths if runs[0].get(p) and runs[1].get(p)]
            moved = [abs(runs[0][p]["weightedLevel"] - runs[1][p]["weightedLevel"]) / 100 for p in same]
            differing = sum(runs[0][p] != runs[1][p] for p in same)
            cells.append("%d of %d, %.2f dB" % (differing, len(same), max(moved) if moved else 0))
        print("| %s | %s | %d | %d | %s |" % (kind, fmt, len(paths), len(both), " | ".join(cells)))
    everything = [p for p in kinds if host[0].get(p) and level[0].get(p)]
    apart = [abs(host[0][p]["weightedLevel"] - level[0][p]["weightedLevel"]) / 100 for p in everything]
    if apart:
        print("\nall files: %d measured by both, %d more than 0.5 dB apart, at most %.2f dB" %
              (len(apart), sum(a > 0.5 for a in apart), max(apart)))
    for line in failed:
        print("not measured by both: " + line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--dist", default=os.path.join(ROOT, "dist", "win32"))
    ap.add_argument("--native", default=os.path.join(ROOT, "build", "native"))
    ap.add_argument("--real", type=int, default=0, help="at most this many packaged tracks (default: all)")
    ap.add_argument("--copies", type=int, default=8, help="real tracks converted to every format")
    ap.add_argument("--per-style", type=int, default=2, help="generated tracks per style")
    ap.add_argument("--seconds", type=int, default=60, help="length of the converted and generated tracks")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", action="store_true", help="keep the files and the prefix")
    args = ap.parse_args()

    level = os.path.join(args.native, "cli", "orlo-level")
    dist = os.path.abspath(args.dist)
    if not os.access(level, os.X_OK):
        sys.exit("agreement_bench: %s is missing: build the native tree first" % level)
    if not os.path.isfile(os.path.join(dist, "orlo-host.exe")):
        sys.exit("agreement_bench: %s/orlo-host.exe is missing: build the Windows tree first" % dist)
    subprocess.run(["bash", "-c", ". scripts/setup.sh && ORLO_NEED_BENCH=1 ORLO_NEED_MUSIC=1 orlo_setup"], cwd=ROOT,
                   check=True)

    with scratch("orlo-agreement-bench.", args.keep) as work:
        kinds = prepare(work, real_music(args.real), args.copies, args.per_style, args.seconds, args.jobs)
        files = os.path.join(work, "files")
        print("agreement_bench: %d files; the plug-in and orlo-level twice each, --jobs %d" % (len(kinds), args.jobs))
        level_results = level_runs(level, files, args.jobs)
        host_results = host_runs(dist, files, os.path.join(work, "prefix"), args.jobs)
        summary({os.path.normpath(p): k for p, k in kinds.items()}, host_results, level_results)


if __name__ == "__main__":
    main()
