#!/usr/bin/env python3
"""Compares the profiles orlo-host show --json read back with those orlo-level --json predicts.

check_profiles.py EXPECTED.jsonl ACTUAL.jsonl [--count N] [--as NAME] [--level-within DB]
  Each actual record (found by its key, a Windows path) is matched with the expected record of
  the file of the same name; a name "stem__NNN.wav" stands for "stem.wav". --as NAME matches
  every actual record with the expected record of NAME instead. --level-within DB: the format
  facts must match and something must have been measured, the weightedLevel within DB decibels
  (for audio that the platform decodes otherwise than orlo-level does).
"""
import argparse
import json
import re
import sys

FIELDS = ["version", "valid", "sampleRate", "channels", "spread", "peak", "weightedLevel",
          "histogramSum", "reserved", "histogram"]


def base(path):
    return re.split(r"[\\/]", path)[-1]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("expected")
    p.add_argument("actual")
    p.add_argument("--count", type=int)
    p.add_argument("--as", dest="as_name")
    p.add_argument("--level-within", type=float)
    a = p.parse_args()

    expected = {}
    for line in open(a.expected, encoding="utf-8"):
        rec = json.loads(line)
        if "error" in rec:
            sys.exit(f"orlo-level failed on {rec['file']}: {rec['error']}")
        expected[base(rec["file"])] = rec
    actual = [json.loads(line) for line in open(a.actual, encoding="utf-8") if line.strip()]

    problems = []
    if a.count is not None and len(actual) != a.count:
        problems.append(f"{len(actual)} records read back, expected {a.count}")
    for rec in actual:
        name = a.as_name or re.sub(r"__\d+(?=\.wav$)", "", base(rec["key"]))
        want = expected.get(name)
        if want is None:
            problems.append(f"{rec['key']}: no prediction for {name}")
            continue
        if not rec.get("acquired"):
            problems.append(f"{rec['key']}: no acquisition date")
        if a.level_within is not None:
            for field in ["version", "valid", "sampleRate", "channels"]:
                if rec.get(field) != want.get(field):
                    problems.append(f"{rec['key']}: {field} is {rec.get(field)}, orlo-level says {want.get(field)}")
            if not rec.get("histogramSum"):
                problems.append(f"{rec['key']}: no block measured")
            diff = abs(rec.get("weightedLevel", 0) - want.get("weightedLevel", 0)) / 100.0
            if diff > a.level_within:
                problems.append(f"{rec['key']}: weightedLevel {rec.get('weightedLevel')} is {diff:.2f} dB from "
                                f"orlo-level's {want.get('weightedLevel')} (at most {a.level_within} dB)")
            continue
        for field in FIELDS:
            if rec.get(field) != want.get(field):
                problems.append(f"{rec['key']}: {field} is {rec.get(field)}, orlo-level predicts {want.get(field)}")
    for line in problems[:40]:
        print("  " + line)
    if problems:
        sys.exit(f"{len(problems)} differences")
    print(f"  {len(actual)} stored profiles match orlo-level" + (f" within {a.level_within} dB" if a.level_within is not None else ""))


if __name__ == "__main__":
    main()
