#!/usr/bin/env python3
"""Writes a PCM WAV test track whose level moves over time, so that its level histogram spreads.

make_wav.py OUT RATE CHANNELS BITS FRAMES [--signal music|silence] [--level DBFS] [--truncate BYTES]
  --truncate BYTES  keep only BYTES of the data, while the header still declares all of it
"""
import argparse
import math
import struct


def samples(frames, rate, channels, signal, level):
    if signal == "silence":
        for _ in range(frames * channels):
            yield 0.0
        return
    base = 10.0 ** (level / 20.0)
    for i in range(frames):
        t = i / rate
        # A slow swell of about 30 dB over a few seconds, two partials, stereo slightly apart.
        gain = base * 10.0 ** (-30.0 * (0.5 + 0.5 * math.sin(2 * math.pi * 0.23 * t)) / 20.0)
        for c in range(channels):
            f = 220.0 * (1 + c * 0.01)
            yield gain * (0.7 * math.sin(2 * math.pi * f * t) + 0.3 * math.sin(2 * math.pi * 3.1 * f * t))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("rate", type=int)
    p.add_argument("channels", type=int)
    p.add_argument("bits", type=int)
    p.add_argument("frames", type=int)
    p.add_argument("--signal", default="music", choices=["music", "silence"])
    p.add_argument("--level", type=float, default=-3.0)
    p.add_argument("--truncate", type=int)
    a = p.parse_args()

    width = a.bits // 8
    data = bytearray()
    full = float(1 << (a.bits - 1))
    for x in samples(a.frames, a.rate, a.channels, a.signal, a.level):
        v = max(-full, min(full - 1, math.floor(x * full + 0.5)))
        if a.bits == 8:
            data.append(int(v) + 128)
        else:
            data += int(v).to_bytes(width, "little", signed=True)
    declared = len(data)
    if a.truncate is not None:
        data = data[: a.truncate]
    block = a.channels * width
    fmt = struct.pack("<HHIIHH", 1, a.channels, a.rate, a.rate * block, block, a.bits)
    with open(a.out, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + declared) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", declared) + bytes(data))


if __name__ == "__main__":
    main()
