#!/usr/bin/env python3
"""Times `tavro query callers|callees|impact` on dotted names of many parts,
the kind an agent or a fuzzer may pass, on an indexed folder: each answer
must come back "not found" at once instead of one lookup per dot.

  bench/long_name.py [--tavro BIN] [--reference BIN] [FOLDER]

FOLDER defaults to /usr/share/go-1.19/src/net. --reference runs a second
binary (an older build) on the same names, each run cut off after 60 s.
"""
import argparse
import os
import subprocess
import sys
import time

KEY = "0000000000000000000000000000000000000000000000000000000000000007"
PARTS = [1000, 4000, 65000]
LIMIT_S = 60


def timed(binary, args, cwd, env):
    started = time.time()
    try:
        out = subprocess.run([binary] + args, cwd=cwd, env=env, capture_output=True, text=True, timeout=LIMIT_S)
    except subprocess.TimeoutExpired:
        return None, "cut off"
    return time.time() - started, (out.stderr.strip() or out.stdout.strip())[:60]


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--tavro", default=os.path.join(os.path.dirname(here), "build", "programs", "tavro", "tavro"))
    parser.add_argument("--reference")
    parser.add_argument("folder", nargs="?", default="/usr/share/go-1.19/src/net")
    args = parser.parse_args()
    home = "/tmp/tavro-bench-long-name"
    subprocess.run(["rm", "-rf", home], check=True)
    env = dict(os.environ, TAVRO_HOME=home, TAVRO_DB_KEY=KEY)
    subprocess.run([args.tavro, "index", args.folder], cwd=args.folder, env=env, check=True,
                   stdout=subprocess.DEVNULL)
    binaries = [("tavro", args.tavro)] + ([("reference", args.reference)] if args.reference else [])
    print(f"folder {args.folder}; seconds per process (cut off after {LIMIT_S} s)")
    for parts in PARTS:
        name = ".".join(["x"] * parts)
        for sub in ["callers", "callees", "impact"]:
            for label, binary in binaries:
                seconds, said = timed(binary, ["query", sub, name], args.folder, env)
                shown = "cut off" if seconds is None else f"{seconds:6.3f}"
                print(f"  {parts:6d} parts  {sub:<8} {label:<10} {shown:>8}  {said[:40]}")
    print(f"load average: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())
