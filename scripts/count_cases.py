#!/usr/bin/env python3
"""Counts the test cases of one ctest run from its JUnit report (ctest --output-junit).

A ctest test that runs a GoogleTest program counts as the cases that program's own summary
reports; any other test (a script) counts as one case. A program that fails although all its
cases passed (a crash at exit, a leak report) has one of them counted as failed instead, so a
failure is never lost.
Prints "PASSED FAILED SKIPPED" on the first line, then one line per failed case.
"""
import re
import sys
import xml.etree.ElementTree as ET

RAN = re.compile(r"^\[==========\] \d+ tests? from \d+ test suites? ran\.", re.M)
SUMMARY = re.compile(r"^\[  (PASSED|FAILED|SKIPPED) *\] (\d+) tests?[.,]", re.M)
FAILED_CASE = re.compile(r"^\[  FAILED  \] (\S+)(?: \(\d+ ms\))?\r?$", re.M)


def count(test):
    """(passed, failed, skipped, failed case names) of one ctest test."""
    name = test.get("name")
    status = test.get("status")
    out = test.findtext("system-out") or ""
    ran = list(RAN.finditer(out))
    if ran:
        tail = out[ran[-1].end():]
        n = {"PASSED": 0, "FAILED": 0, "SKIPPED": 0}
        for m in SUMMARY.finditer(tail):
            n[m.group(1)] = int(m.group(2))
        names = sorted(set(FAILED_CASE.findall(tail)))
        if status == "fail" and n["FAILED"] == 0:
            return n["PASSED"] - 1 if n["PASSED"] else 0, 1, n["SKIPPED"], [name + " (after its cases)"]
        return n["PASSED"], n["FAILED"], n["SKIPPED"], [name + ": " + c for c in names]
    if status == "run":
        return 1, 0, 0, []
    skipped = test.find("skipped")
    if status == "notrun" and skipped is not None and "SKIP" in (skipped.get("message") or ""):
        return 0, 0, 1, []
    return 0, 1, 0, [name]


def main(path):
    try:
        tests = ET.parse(path).getroot().iter("testcase")
    except (OSError, ET.ParseError) as e:
        print("0 1 0")
        print("no ctest report: %s" % e)
        return
    passed = failed = skipped = 0
    failures = []
    seen = 0
    for test in tests:
        seen += 1
        p, f, s, names = count(test)
        passed, failed, skipped = passed + p, failed + f, skipped + s
        failures += names
    if seen == 0:
        failed += 1
        failures.append("ctest ran no test")
    print(passed, failed, skipped)
    for f in failures:
        print(f)


if __name__ == "__main__":
    main(sys.argv[1])
