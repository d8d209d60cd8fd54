#!/usr/bin/env python3
"""Damaged copies of every format orlo-level reads, run through an orlo-level (the sanitizer
build by default), sparse and with --decode-all.

  bench/mutation_trial.py [--level PATH] [--per-kind N] [--seed N] [--jobs N] [--keep DIR]
                          [--cut-runs N] [--huge PATH]

Three parts:
- mutants: for each source (WAV, FLAC 16 and 24-bit, MP3 CBR, VBR and mono at 22.05 kHz, M4A,
  Ogg Vorbis, Opus), N copies of each kind of damage: bit flips, cuts, zeroed, duplicated and
  swapped regions, and lying fields (WAV sizes and layout; FLAC's STREAMINFO totals, block and
  frame sizes; the MP3 info frame's count, delay and padding, frame headers; the MP4 sample
  tables and durations; Ogg granule positions). Each runs sparse and with --decode-all. A
  failure is a signal, a sanitizer report, a time-out, or a file measured one way and refused
  the other (or levels more than 0.5 dB apart) with no note on standard error.
- cut while read: a long FLAC, MP3 and M4A cut short by this script while orlo-level reads it,
  sparse and with --decode-all: the exit status must be 0 or 1, with a profile or a message.
- with --huge PATH (an orlo-level, the release build's): 20 GB sparse files that begin as a
  valid MP3 or a FLAC cut inside a frame, sparse and with --decode-all: time and peak memory.

Prints the figures and exits non-zero on any failure; failing files are kept in --keep.
"""
import argparse
import concurrent.futures
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TIMEOUT = 120  # seconds for one run of the sanitizer build on a 6-second file
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "SUMMARY: UndefinedBehavior")

SOURCES = [  # name, file, ffmpeg's output arguments
    ("wav16", "a.wav", "-ac 2 -c:a pcm_s16le"),
    ("flac16", "a.flac", "-ac 2 -c:a flac"),
    ("flac24", "b.flac", "-ac 1 -ar 96000 -c:a flac -sample_fmt s32 -bits_per_raw_sample 24"),
    ("mp3cbr", "a.mp3", "-ac 2 -c:a libmp3lame -b:a 128k"),
    ("mp3vbr", "b.mp3", "-ac 2 -c:a libmp3lame -q:a 4"),
    ("mp3mono22k", "c.mp3", "-ac 1 -ar 22050 -c:a libmp3lame -b:a 48k"),
    ("m4a", "a.m4a", "-ac 2 -c:a aac -b:a 128k"),
    ("vorbis", "a.ogg", "-ac 2 -c:a libvorbis -q:a 3"),
    ("opus", "a.opus", "-ac 2 -c:a libopus -b:a 64k"),
]


def ffmpeg(args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y"] + args, check=True)


def make_source(path, seconds, out_args):
    signal = f"anoisesrc=d={seconds}:c=pink:seed=7:a=0.3,tremolo=f=0.37:d=0.9"
    ffmpeg(["-f", "lavfi", "-i", signal] + out_args.split() + [path])


# --- damage of any bytes -------------------------------------------------------------------

def bit_flips(b, rng):
    for _ in range(rng.choice([1, 2, 8, 64])):
        i = rng.randrange(len(b))
        b[i] ^= 1 << rng.randrange(8)
    return b


def cut(b, rng):
    return b[: rng.randrange(1, len(b))]


def region(b, rng):
    n = rng.choice([1, 16, 417, 4096, len(b) // 10])
    n = max(1, min(n, len(b) // 3))
    return rng.randrange(0, len(b) - n), n


def zeroed(b, rng):
    at, n = region(b, rng)
    b[at:at + n] = bytes(n)
    return b


def duplicated(b, rng):
    at, n = region(b, rng)
    to = rng.randrange(len(b))
    return b[:to] + b[at:at + n] + b[to:]


def swapped(b, rng):
    at, n = region(b, rng)
    to = rng.randrange(0, len(b) - n)
    first, second = bytes(b[at:at + n]), bytes(b[to:to + n])
    b[to:to + n] = first
    b[at:at + n] = second
    return b


# --- lying fields, by format ---------------------------------------------------------------

def lie32(value, rng):
    return rng.choice([0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, value * 2, value // 2, value + 1,
                       rng.randrange(1 << 32)]) & 0xFFFFFFFF


def put32(b, at, value, big):
    b[at:at + 4] = struct.pack(">I" if big else "<I", value)


def get32(b, at, big):
    return struct.unpack(">I" if big else "<I", bytes(b[at:at + 4]))[0]


def wav_lie(b, rng):
    # RIFF size, fmt's channels, rate, byte rate, block align, bits, and the data chunk's size.
    fields = [(4, 4), (22, 2), (24, 4), (28, 4), (32, 2), (34, 2)]
    data = bytes(b).find(b"data")
    if data > 0:
        fields += [(data + 4, 4)] * 3
    at, size = rng.choice(fields)
    if size == 4:
        put32(b, at, lie32(get32(b, at, False), rng), False)
    else:
        b[at:at + 2] = struct.pack("<H", rng.choice([0, 1, 3, 6, 0xFFFF, rng.randrange(1 << 16)]))
    return b


def flac_lie(b, rng):
    start = 8  # STREAMINFO's body, after "fLaC" and its block header
    what = rng.choice(["total", "total", "block", "frame", "layout"])
    if what == "total":  # 36 bits at bytes 13 (low nibble) to 17
        total = ((b[start + 13] & 0x0F) << 32) | get32(b, start + 14, True)
        lie = rng.choice([0, 1, total // 2, total - 1, total + 1, total * 2, (1 << 36) - 1])
        b[start + 13] = (b[start + 13] & 0xF0) | (lie >> 32)
        put32(b, start + 14, lie & 0xFFFFFFFF, True)
    elif what == "block":
        at = start + rng.choice([0, 2])
        b[at:at + 2] = struct.pack(">H", rng.choice([0, 1, 16, 65535, rng.randrange(1 << 16)]))
    elif what == "frame":
        at = start + rng.choice([4, 7])
        b[at:at + 3] = rng.choice([0, 1, 0xFFFFFF, rng.randrange(1 << 24)]).to_bytes(3, "big")
    else:  # rate, channels and bits per sample in bytes 10 to 13
        at = start + 10 + rng.randrange(4)
        b[at] = rng.randrange(256)
    return b


def mp3_lie(b, rng):
    raw = bytes(b)
    tag = max(raw.find(b"Xing"), raw.find(b"Info"))
    lame = raw.find(b"LAME")
    what = rng.choice(["count", "count", "delay", "header"])
    if what == "count" and tag > 0:
        put32(b, tag + 8, lie32(get32(b, tag + 8, True), rng), True)
    elif what == "delay" and lame > 0:
        b[lame + 21:lame + 24] = bytes(rng.randrange(256) for _ in range(3))
    else:  # a frame header further on: its bitrate, rate, channel mode or layer
        syncs = [i for i in range(len(raw) - 4) if raw[i] == 0xFF and raw[i + 1] & 0xE0 == 0xE0]
        if syncs:
            i = rng.choice(syncs)
            b[i + rng.choice([1, 2, 3])] ^= 1 << rng.randrange(8)
    return b


MP4_BOXES = [b"stsz", b"stco", b"stts", b"stsc", b"mdhd", b"mvhd", b"tkhd", b"elst", b"sgpd", b"sbgp"]


def mp4_lie(b, rng):
    raw = bytes(b)
    found = [(name, raw.find(name)) for name in MP4_BOXES if raw.find(name) > 0]
    if not found:
        return bit_flips(b, rng)
    name, at = rng.choice(found)
    size = get32(b, at - 4, True)
    body = at + 4 + 4  # past the name, version and flags
    end = min(at - 4 + size, len(b))
    if rng.random() < 0.2:  # the box's own size
        put32(b, at - 4, lie32(size, rng), True)
    elif end - body >= 4:
        field = body + 4 * rng.randrange((end - body) // 4)
        put32(b, field, lie32(get32(b, field, True), rng), True)
    return b


def ogg_lie(b, rng):
    raw = bytes(b)
    pages = [i for i in range(len(raw) - 27) if raw[i:i + 4] == b"OggS"]
    i = rng.choice(pages[1:] or pages)
    what = rng.choice(["granule", "granule", "segments"])
    if what == "granule":
        old = struct.unpack("<q", raw[i + 6:i + 14])[0]
        lie = rng.choice([-1, 0, 1, old // 2, old * 2, old + 48000, (1 << 63) - 1, -(1 << 63),
                          rng.randrange(-(1 << 63), 1 << 63)])
        b[i + 6:i + 14] = struct.pack("<q", max(min(lie, (1 << 63) - 1), -(1 << 63)))
    else:
        b[i + 26] = rng.randrange(256)
    return b


def format_lie(name):
    if name.startswith("wav"):
        return wav_lie
    if name.startswith("flac"):
        return flac_lie
    if name.startswith("mp3"):
        return mp3_lie
    if name == "m4a":
        return mp4_lie
    return ogg_lie


# --- running orlo-level --------------------------------------------------------------------

def sanitizer_env():
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=0:exitcode=86"
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:exitcode=87"
    return env


def run(level, path, decode_all, timeout=TIMEOUT):
    args = [level, "--json"] + (["--decode-all"] if decode_all else []) + [path]
    start = time.monotonic()
    try:
        p = subprocess.run(args, capture_output=True, timeout=timeout, env=sanitizer_env(), stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return {"status": "timeout", "err": "", "seconds": timeout}
    err = p.stderr.decode("utf-8", "replace")
    out = p.stdout.decode("utf-8", "replace")
    result = {"status": p.returncode, "err": err, "seconds": time.monotonic() - start}
    try:
        result["json"] = json.loads(out.splitlines()[0]) if out.strip() else None
    except (ValueError, IndexError):
        result["json"] = None
    return result


def fault(r):
    """What is wrong with one run, or None."""
    if r["status"] == "timeout":
        return "time-out"
    if any(m in r["err"] for m in SANITIZER_MARKS):
        return "sanitizer report"
    if r["status"] < 0:
        return f"signal {-r['status']}"
    if r["status"] not in (0, 1):
        return f"exit status {r['status']}"
    if r.get("json") is None:
        return "no result line"
    return None


def measured(r):
    j = r.get("json") or {}
    return "error" not in j and j.get("version") == 1


def explained(r):
    return "note:" in r["err"]


def check(level, path):
    sparse, full = run(level, path, False), run(level, path, True)
    for mode, r in (("sparse", sparse), ("--decode-all", full)):
        f = fault(r)
        if f:
            return "fault", f"{mode}: {f}", sparse, full
    a, b = measured(sparse), measured(full)
    noted = explained(sparse) or explained(full)
    if a != b:
        return ("differs, noted" if noted else "unexplained"), "measured one way only", sparse, full
    if a and abs(sparse["json"]["weightedLevel"] - full["json"]["weightedLevel"]) > 50:
        return ("differs, noted" if noted else "unexplained"), "levels more than 0.5 dB apart", sparse, full
    return ("measured" if a else "refused"), "", sparse, full


def mutants(work, sources, per_kind, rng):
    kinds = {"bit flips": bit_flips, "cut": cut, "zeroed region": zeroed, "duplicated region": duplicated,
             "swapped regions": swapped}
    for name, path in sources:
        original = open(path, "rb").read()
        ext = os.path.splitext(path)[1]
        for kind, damage in list(kinds.items()) + [("lying fields", format_lie(name))]:
            for k in range(per_kind):
                out = os.path.join(work, f"{name}-{kind.replace(' ', '_')}-{k}{ext}")
                with open(out, "wb") as f:
                    f.write(bytes(damage(bytearray(original), rng)))
                yield name, kind, out


def mutation_part(level, work, args, rng, keep):
    sources = []
    for name, file, out_args in SOURCES:
        path = os.path.join(work, file)
        make_source(path, 6, out_args)
        sources.append((name, path))
    clean = [check(level, p)[0] for _, p in sources]
    if any(c != "measured" for c in clean):
        print("the undamaged sources do not all measure alike:", clean)
        return False
    files = list(mutants(work, sources, args.per_kind, rng))
    table, failures = {}, []
    lock = threading.Lock()

    def one(item):
        name, kind, path = item
        verdict, why, sparse, full = check(level, path)
        with lock:
            row = table.setdefault(name, {})
            row[verdict] = row.get(verdict, 0) + 1
            row["time"] = max(row.get("time", 0), sparse["seconds"], full["seconds"])
            if verdict in ("fault", "unexplained"):
                kept = os.path.join(keep, os.path.basename(path))
                shutil.copy(path, kept)
                failures.append((kept, kind, why, (sparse["err"] + full["err"])[-1500:]))
        os.remove(path)

    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        list(pool.map(one, files))
    columns = ["measured", "refused", "differs, noted", "unexplained", "fault"]
    print(f"{len(files)} damaged files, each sparse and with --decode-all ({args.per_kind} per kind and format, "
          f"seed {args.seed})")
    print(f"{'format':12}" + "".join(f"{c:>16}" for c in columns) + f"{'slowest run':>14}")
    for name, _, _ in SOURCES:
        row = table.get(name, {})
        print(f"{name:12}" + "".join(f"{row.get(c, 0):>16}" for c in columns) + f"{row.get('time', 0):>12.1f} s")
    for kept, kind, why, err in failures:
        print(f"FAIL {kept} ({kind}): {why}\n{err}")
    return not failures


def cut_part(level, work, runs, rng, keep):
    """Files cut short by this script while orlo-level reads them."""
    long_sources = [("flac", "long.flac", "-ac 2 -c:a flac"), ("mp3", "long.mp3", "-ac 2 -c:a libmp3lame -b:a 128k"),
                    ("m4a", "long.m4a", "-ac 2 -c:a aac -b:a 128k")]
    ok = True
    print(f"cut while read: {runs} runs per format and mode, cut at 5 to 300 ms to 1% to 90% of the file")
    for name, file, out_args in long_sources:
        source = os.path.join(work, file)
        make_source(source, 900, out_args)
        for decode_all in (False, True):
            statuses = {}
            for k in range(runs):
                path = os.path.join(work, "cut-" + file)
                shutil.copy(source, path)
                args = [level, "--json"] + (["--decode-all"] if decode_all else []) + [path]
                p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=sanitizer_env(),
                                     stdin=subprocess.DEVNULL)
                time.sleep(rng.uniform(0.005, 0.3))
                os.truncate(path, int(os.path.getsize(source) * rng.uniform(0.01, 0.9)))
                try:
                    out, err = p.communicate(timeout=TIMEOUT)
                except subprocess.TimeoutExpired:
                    p.kill()
                    out, err = p.communicate()
                    p.returncode = "timeout"
                text = err.decode("utf-8", "replace")
                said = out.strip() != b"" or "orlo-level:" in text
                bad = (p.returncode not in (0, 1) or not said or any(m in text for m in SANITIZER_MARKS))
                key = "changed while it was read" if "changed while it was read" in text else str(p.returncode)
                statuses[key] = statuses.get(key, 0) + 1
                if bad:
                    ok = False
                    print(f"FAIL {name} {'--decode-all' if decode_all else 'sparse'}: status {p.returncode}\n"
                          f"{text[-1500:]}")
            mode = "--decode-all" if decode_all else "sparse"
            print(f"  {name:5} {mode:13} " + ", ".join(f"{v} x {k}" for k, v in sorted(statuses.items())))
    return ok


def huge_part(level, work):
    """20 GB sparse files that begin as valid audio: a 10 s MP3, and a 10 s FLAC cut inside a frame
    (as a download's space set aside), then zeros."""
    ok = True
    for name, file, out_args, keep in (("a 10 s MP3", "huge.mp3", "-ac 2 -c:a libmp3lame -b:a 128k", 1.0),
                                       ("a 10 s FLAC cut inside a frame", "huge.flac", "-ac 2 -c:a flac", 0.7)):
        path = os.path.join(work, file)
        make_source(path, 10, out_args)
        os.truncate(path, int(os.path.getsize(path) * keep))
        os.truncate(path, 20 << 30)
        for decode_all in (False, True):
            args = ["/usr/bin/time", "-f", "%e %M", level] + (["--decode-all"] if decode_all else []) + [path]
            p = subprocess.run(args, capture_output=True, timeout=600)
            seconds, kb = p.stderr.decode().strip().splitlines()[-1].split()
            mode = "--decode-all" if decode_all else "sparse"
            print(f"20 GB sparse file, {name} then zeros, {mode}: exit status {p.returncode}, {seconds} s, "
                  f"{int(kb) // 1024} MB resident at most")
            ok = ok and p.returncode in (0, 1) and int(kb) < 300 * 1024
        os.remove(path)
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--level", default=os.path.join(ROOT, "build/asan/cli/orlo-level"))
    ap.add_argument("--per-kind", type=int, default=8)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--keep", default=os.path.join(ROOT, "build/mutation-trial"))
    ap.add_argument("--cut-runs", type=int, default=10)
    ap.add_argument("--huge", metavar="ORLO_LEVEL", help="also the 20 GB sparse file, through this orlo-level")
    args = ap.parse_args()
    if not os.access(args.level, os.X_OK):
        sys.exit(f"mutation_trial: no {args.level}: build it first (./test.sh builds build/asan)")
    os.makedirs(args.keep, exist_ok=True)
    rng = random.Random(args.seed)
    with tempfile.TemporaryDirectory(prefix="orlo-mutants-") as work:
        ok = mutation_part(args.level, work, args, rng, args.keep)
        if args.cut_runs > 0:
            ok = cut_part(args.level, work, args.cut_runs, rng, args.keep) and ok
        if args.huge:
            ok = huge_part(args.huge, work) and ok
    print("no failures" if ok else "FAILURES (files kept in " + args.keep + ")")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
