#!/usr/bin/env python3
"""orlo-level's lufs estimate against a full-scan EBU R128 reference (libebur128 over every
sample), on generated music-like signals and on real music, and what the estimate costs.

    bench/lufs_bench.py [--native build/native] [--per-style 6] [--real N] [--jobs NPROC]

Generated: five styles of three-minute stereo 44.1 kHz tracks made by ffmpeg (pop: pink noise
and a pulsing 55 Hz kick; bright: high-passed noise and a 3 kHz tone; bass: brown noise and a
40 Hz tone; dynamic: a slow swell from near silence; sparse: loud passages between quiet ones,
which the gates drop), encoded as MP3. Real: the music of Debian's game-music packages
(wesnoth, drascula, asc, warzone2100, singularity, hyperrogue: Ogg Vorbis, Opus and a few MP3s,
each track once), as they are and as MP3 and FLAC copies made at run time. For each file the
residual is orlo-level's lufs less libebur128's integrated loudness of the same file
(ebur128-files, libsndfile decoding every sample); goals: SD at most 0.3 dB and 95th percentile
of its magnitude at most 0.6 dB. The cost is the time of
orlo-level's analysis (bench/lufs_cost: AnalyseFile, in-process) with the estimate against
without, best of five alternating rounds; goal: within 10%. A benchmark, never run by ctest.
"""
import argparse
import hashlib
import json
import os
import re
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from level_bench import ROOT, scratch  # noqa: E402

MUSIC_PACKAGES = ["wesnoth-1.16-music", "drascula-music", "asc-music", "warzone2100-music", "singularity-music",
                  "hyperrogue-music"]

# name: an ffmpeg lavfi graph of D seconds with seed S and level A (its output labelled out0).
STYLES = {
    "pop": "anoisesrc=d={D}:c=pink:seed={S}:a={A},tremolo=f=0.2:d=0.6[n];"
           "sine=f=55:d={D},volume={A}*2,tremolo=f=2:d=1[k];[n][k]amix=inputs=2:normalize=0[out0]",
    "bright": "anoisesrc=d={D}:c=white:seed={S}:a={A},highpass=f=1500,tremolo=f=0.3:d=0.5[n];"
              "sine=f=3000:d={D},volume={A}[t];[n][t]amix=inputs=2:normalize=0[out0]",
    "bass": "anoisesrc=d={D}:c=brown:seed={S}:a={A}*2,lowpass=f=200[n];sine=f=40:d={D},volume={A}*1.5[t];"
            "anoisesrc=d={D}:c=pink:seed={S}:a={A}/4[p];[n][t][p]amix=inputs=3:normalize=0[out0]",
    "dynamic": "anoisesrc=d={D}:c=pink:seed={S}:a={A}*1.5,volume='0.02+pow(sin(PI*t/{D}),6)':eval=frame[out0]",
    "sparse": "anoisesrc=d={D}:c=pink:seed={S}:a={A}*1.5,volume='if(lt(mod(t,10),6),1,0.003)':eval=frame[out0]",
}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw).stdout


def parallel(commands, jobs):
    procs = []
    for c in commands:
        procs.append(subprocess.Popen(c, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        if len(procs) >= jobs:
            p = procs.pop(0)
            if p.wait() != 0:
                sys.exit("lufs_bench: %s" % p.stderr.read().decode(errors="replace")[-300:])
    for p in procs:
        if p.wait() != 0:
            sys.exit("lufs_bench: %s" % p.stderr.read().decode(errors="replace")[-300:])


def generated(work, per_style, jobs):
    files, commands = [], []
    for style, graph in STYLES.items():
        for i in range(per_style):
            path = os.path.join(work, "%s%02d.mp3" % (style, i))
            files.append(path)
            g = graph.format(D=180, S=i + 1, A="%.3f" % (0.05 + 0.04 * i))
            commands.append(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", g, "-ac", "2", "-ar",
                             "44100", "-c:a", "libmp3lame", "-q:a", "2", path])
    parallel(commands, jobs)
    return files


def real_music(limit):
    """Each package's tracks (Ogg Vorbis, MP3), each once: drascula-music holds its 31 tracks once
    per language."""
    files, seen = [], set()
    for package in MUSIC_PACKAGES:
        listing = run(["dpkg", "-L", package]).split()
        # Music only: hyperrogue-music also holds the game's sound effects.
        for f in sorted(f for f in listing if f.endswith((".ogg", ".opus", ".mp3")) and os.path.isfile(f) and
                        ("/music/" in f or "/audio/" in f)):
            with open(f, "rb") as data:
                digest = hashlib.sha1(data.read()).hexdigest()
            if digest not in seen and os.path.getsize(f) > 100000 and decodable(f):
                seen.add(digest)
                files.append(f)
    return files[:limit] if limit else files


def decodable(path):
    """Whether FFmpeg reads the file (one of hyperrogue's has a header it refuses)."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", path],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0 or "audio" not in probe.stdout or probe.stderr:
        print("  (left out: %s, which FFmpeg does not read)" % path)
        return False
    return True


def copies(files, work, ext, encoder, jobs):
    out, commands = [], []
    for i, f in enumerate(files):
        dst = os.path.join(work, "real%03d.%s" % (i, ext))
        out.append(dst)
        commands.append(["ffmpeg", "-nostdin", "-v", "error", "-y", "-i", f] + encoder + [dst])
    parallel(commands, jobs)
    return out


def estimates(level, files, jobs):
    out = subprocess.run([level, "--json", "--jobs", str(jobs)] + files, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    return {j["file"]: (j.get("lufs"), j["weightedLevel"] / 100 if j.get("version") else None)
            for j in map(json.loads, out.splitlines())}


def references(ebur, files, jobs):
    found = {}
    parts = [files[k::jobs] for k in range(jobs) if files[k::jobs]]
    procs = [subprocess.Popen([ebur] + p, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
             for p in parts]
    for p in procs:
        for line in p.communicate()[0].splitlines():
            m = re.match(r"(.*): (\S+) LUFS", line)
            if m and m.group(2) not in ("-inf", "inf", "nan"):
                found[m.group(1)] = float(m.group(2))
    return found


def spread(d):
    """p95 and largest size of the values' distances from their mean."""
    mags = sorted(abs(x - statistics.mean(d)) for x in d)
    return mags[min(len(mags) - 1, int(round(0.95 * (len(mags) - 1))))], mags[-1]


def residuals(name, files, level, ebur, jobs):
    est, ref = estimates(level, files, jobs), references(ebur, files, jobs)
    d = [est[f][0] - ref[f] for f in files if f in est and est[f][0] is not None and f in ref]
    missing = len(files) - len(d)
    mags = sorted(abs(x) for x in d)
    p95 = mags[min(len(mags) - 1, int(round(0.95 * (len(mags) - 1))))]
    sd = statistics.pstdev(d)
    print("  %-22s %4d files: residual mean %+.2f dB, SD %.2f dB, p95 |r| %.2f dB, max |r| %.2f dB%s  "
          "(goals SD <= 0.3: %s; p95 <= 0.6: %s)"
          % (name, len(d), statistics.mean(d), sd, p95, mags[-1],
             " (%d without a figure)" % missing if missing else "", "met" if sd <= 0.3 else "NOT met",
             "met" if p95 <= 0.6 else "NOT met"))
    # The profile's level against the same loudness: the steady offset ~LUFS rests on, and how
    # far tracks lie from it.
    off = [ref[f] - est[f][1] for f in files if f in est and est[f][1] is not None and f in ref]
    if len(off) > 1:
        p95_off, max_off = spread(off)
        print("  %-22s %4d files: libebur128's LUFS less weightedLevel: mean %+.2f dB, SD %.2f dB, "
              "p95 |r - mean| %.2f dB, max %.2f dB" % ("", len(off), statistics.mean(off), statistics.pstdev(off),
                                                      p95_off, max_off))
    return d


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--native", default=os.path.join(ROOT, "build", "native"))
    ap.add_argument("--per-style", type=int, default=6, help="generated tracks per style")
    ap.add_argument("--real", type=int, default=0, help="at most this many real tracks (default: all)")
    ap.add_argument("--jobs", type=int, default=min(os.cpu_count() or 1, 64))  # orlo-level takes 1..64
    ap.add_argument("--keep", action="store_true", help="keep the generated files")
    args = ap.parse_args()

    level = os.path.join(args.native, "cli", "orlo-level")
    ebur = os.path.join(args.native, "bench", "ebur128-files")
    cost = os.path.join(args.native, "bench", "lufs_cost")
    for tool in (level, ebur, cost):
        if not os.access(tool, os.X_OK):
            sys.exit("lufs_bench: %s is missing: build the native tree first" % tool)
    subprocess.run(["bash", "-c", ". scripts/setup.sh && ORLO_NEED_BENCH=1 ORLO_NEED_MUSIC=1 orlo_setup"], cwd=ROOT,
                   check=True)

    with scratch("orlo-lufs-bench.", args.keep) as work:
        gen = generated(work, args.per_style, args.jobs)
        real = real_music(args.real)
        mp3 = copies(real, work, "mp3", ["-c:a", "libmp3lame", "-q:a", "2"], args.jobs)
        flac = copies(real, work, "flac", ["-c:a", "flac"], args.jobs)
        print("lufs against libebur128's full scan (residual: orlo-level's lufs less libebur128's)")
        residuals("generated (MP3)", gen, level, ebur, args.jobs)
        for style in STYLES:
            residuals("  " + style, [f for f in gen if os.path.basename(f).startswith(style)], level, ebur,
                      args.jobs)
        print("  real music: %d tracks" % len(real))
        for name, files in (("real, as packaged", real), ("real, MP3 copies", mp3), ("real, FLAC copies", flac)):
            residuals(name, files, level, ebur, args.jobs)
        print("\nWhat the estimate costs orlo-level's analysis (goal: within 10%)")
        for name, files in (("generated (MP3)", gen), ("real, as packaged", real), ("real, MP3 copies", mp3),
                            ("real, FLAC copies", flac)):
            print("  %-22s %s" % (name, run([cost, "--rounds", "5"] + files).strip()))


if __name__ == "__main__":
    main()
