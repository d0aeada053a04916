#!/usr/bin/env python3
"""Sums the power-cut and rewrite campaign totals of a run.

Each test process prints its own "[ power-cut ] all scenarios: ..." and
"[ rewrite ] all requests: ..." line, which ctest hides for tests that pass;
this reads them back from ctest's log (Testing/Temporary/LastTest.log) or
from the output of several test processes (the soak's shards) and prints
one line per kind, the runs against the driver image (tests named
image:...) apart.
"""
import re
import sys

CUT = re.compile(
    r"^\[ power-cut \] all scenarios: (\d+) operations, (\d+) points \((\d+) cuts, (\d+) distinct torn states, "
    r"(\d+) repeated states skipped\), (\d+) double faults, modes: ([^;]*); (\d+) accepted one-area losses, "
    r"(\d+) failed")
REWRITE = re.compile(r"^\[ rewrite \] all requests: (\d+) requests, (\d+) cases, (\d+) inconsistent")
TESTING = re.compile(r"^\d+/\d+ Testing: (\S+)")
CUT_FIELDS = ["operations", "points", "cuts", "torn", "repeats", "double", "losses", "failed"]


def main():
    if len(sys.argv) != 2:
        print("usage: campaign-totals.py <ctest LastTest.log or test output>", file=sys.stderr)
        return 2
    cuts = {}
    modes = {}
    rewrites = {}
    kind = "host"
    try:
        log = open(sys.argv[1], encoding="utf-8", errors="replace")
    except OSError as e:
        print(f"campaign-totals: {e.strerror}: {sys.argv[1]}", file=sys.stderr)
        return 1
    with log:
        for line in log:
            m = TESTING.match(line)
            if m:
                kind = "driver image" if m.group(1).startswith("image:") else "host"
                continue
            m = CUT.match(line)
            if m:
                v = [int(m.group(i)) for i in (1, 2, 3, 4, 5, 6, 8, 9)]
                t = cuts.setdefault(kind, [0] * len(CUT_FIELDS))
                cuts[kind] = [a + b for a, b in zip(t, v)]
                modes.setdefault(kind, set()).update(x.strip() for x in m.group(7).split(",") if x.strip())
                continue
            m = REWRITE.match(line)
            if m:
                t = rewrites.setdefault(kind, [0, 0, 0])
                rewrites[kind] = [a + int(b) for a, b in zip(t, m.groups())]
    for kind in sorted(cuts):
        o, p, c, s, r, d, l, f = cuts[kind]
        print(f"[ power-cut ] run totals ({kind}): {o} operations, {p} points ({c} cuts, {s} distinct torn states, "
              f"{r} repeated states skipped), {d} double faults, modes: {', '.join(sorted(modes[kind]))}; "
              f"{l} accepted one-area losses, {f} failed")
    for kind in sorted(rewrites):
        q, c, i = rewrites[kind]
        print(f"[ rewrite ] run totals ({kind}): {q} requests, {c} cases, {i} inconsistent")
    if not cuts and not rewrites:
        print("[ power-cut ] run totals: no campaign ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())
