#!/usr/bin/env python3
"""Checks tavro's call graph of the Go standard library against Go's own
static call graph (`callgraph -algo=static` of golang-golang-x-tools,
installed by scripts/bench-tools.sh).

Indexes the tree with the given tavro binary into a fresh data folder (or
reuses one), dumps its edges with tavro-bench-edges, and prints:
  - precision and recall per package and per resolver, both graphs mapped to
    (package, receiver without "*", name) pairs, over the edges whose caller
    lies in the package (test files left out: the oracle reads no tests);
  - whether a symbol named after a Go builtin is among the 100 largest fan-ins;
  - for errors.New, fmt.Errorf and net/url.Parse, the share of the oracle's
    callers (inside the tree) that `tavro query callers` lists.

  bench/callgraph_oracle.py [--tavro BIN] [--edges BIN] [--home DIR] [--reuse]
"""
import argparse
import collections
import json
import os
import re
import subprocess
import sys
import time

GOROOT_SRC = "/usr/share/go-1.19/src"
PACKAGES = ["net/http", "encoding/json"]
CALLEES = [("errors.New", "errors", "", "New"), ("fmt.Errorf", "fmt", "", "Errorf"),
           ("std/net/url.Parse", "net/url", "", "Parse")]
GO_BUILTINS = set("""any append bool byte cap clear close comparable complex complex128 complex64 copy delete error
float32 float64 imag int int16 int32 int64 int8 len make max min new panic print println real recover rune string
uint uint16 uint32 uint64 uint8 uintptr""".split())
KEY = "0000000000000000000000000000000000000000000000000000000000000007"


def oracle_key(text):
    """(package, receiver, name) of an SSA function name, or None for what
    has no symbol (package init, wrappers). Closures count as the function
    that holds them, as tavro reads their calls as that function's."""
    text = re.sub(r"\[[^\]]*\]", "", text)  # generic instantiations
    text = text.split("$", 1)[0]
    m = re.match(r"^\(\*?([^()]+)\)\.([^.]+)$", text)
    if m:
        owner, name = m.group(1), m.group(2)
        package, _, receiver = owner.rpartition(".")
    else:
        package, _, name = text.rpartition(".")
        receiver = ""
    if not package or name.startswith("init"):
        return None
    return (package, receiver, name)


def run_oracle(patterns):
    out = subprocess.run(["callgraph", "-algo=static", "-format", "{{.Caller}}\t{{.Callee}}"] + patterns,
                         cwd=GOROOT_SRC, capture_output=True, text=True, check=True,
                         env=dict(os.environ, GOFLAGS="-mod=mod")).stdout
    edges = set()
    for line in out.splitlines():
        caller, _, callee = line.partition("\t")
        if "$" in callee.split(".")[-1] or callee.endswith("$bound") or "$thunk" in callee:
            continue  # a closure or a synthetic wrapper: nothing tavro can name
        a, b = oracle_key(caller), oracle_key(callee)
        if a and b and a != b:
            edges.add((a, b))
    return edges


def tavro_key(package, receiver, name):
    if package.startswith("std/"):
        package = package[4:]
    return (package, receiver, name)


def load_tavro(edges_bin, env):
    out = subprocess.run([edges_bin, GOROOT_SRC], capture_output=True, text=True, check=True, env=env).stdout
    edges = collections.defaultdict(set)  # pair -> resolvers
    kinds = {}
    for line in out.splitlines():
        cp, cr, cn, cfile, ep, er, en, ekind, resolver = line.split("\t")
        if cfile.endswith("_test.go") or "/testdata/" in cfile:
            continue
        a, b = tavro_key(cp, cr, cn), tavro_key(ep, er, en)
        if a == b:
            continue
        edges[(a, b)].add(resolver)
        kinds[b] = ekind
    return edges, kinds


def load_symbols(edges_bin, env):
    out = subprocess.run([edges_bin, "--symbols", GOROOT_SRC], capture_output=True, text=True, check=True,
                         env=env).stdout
    return {tavro_key(*line.split("\t")) for line in out.splitlines()}


def report_packages(tavro_edges, oracle):
    print("precision / recall per package (caller in the package):")
    for package in PACKAGES:
        t = {e for e in tavro_edges if e[0][0] == package}
        o = {e for e in oracle if e[0][0] == package}
        hit = len(t & o)
        p = hit / len(t) if t else 0.0
        r = hit / len(o) if o else 0.0
        print(f"  {package:<14} tavro {len(t):6d}  oracle {len(o):6d}  shared {hit:6d}  "
              f"precision {p:.3f}  recall {r:.3f}")
    print("per resolver (edges of both packages):")
    both_o = {e for e in oracle if e[0][0] in PACKAGES}
    per = collections.defaultdict(lambda: [0, 0])
    for e, resolvers in tavro_edges.items():
        if e[0][0] not in PACKAGES:
            continue
        for resolver in resolvers:
            per[resolver][0] += 1
            per[resolver][1] += e in both_o
    for resolver, (n, hit) in sorted(per.items(), key=lambda kv: -kv[1][0]):
        print(f"  {resolver:<18} edges {n:6d}  true {hit:6d}  precision {hit / n:.3f}  "
              f"share of oracle {hit / len(both_o):.3f}")


def report_fan_in(tavro_edges):
    callers = collections.defaultdict(set)
    for (a, b) in tavro_edges:
        callers[b].add(a)
    top = sorted(callers.items(), key=lambda kv: -len(kv[1]))[:100]
    named = [(k, len(v)) for k, v in top if k[2] in GO_BUILTINS]
    print(f"top 100 fan-in: {len(named)} named after a builtin" + (f": {named[:5]}" if named else ""))
    print("  largest: " + ", ".join(f"{'.'.join(x for x in k if x)} {len(v)}" for k, v in top[:5]))


def report_callers(tavro_bin, env, oracle_all):
    print("callers listed by `tavro query callers` / found by the oracle (inside the tree):")
    for qname, package, receiver, name in CALLEES:
        target = (package, receiver, name)
        want = {a for (a, b) in oracle_all if b == target}
        out = subprocess.run([tavro_bin, "query", "callers", qname, "--json", "--limit", "100000"],
                             cwd=GOROOT_SRC, capture_output=True, text=True, env=env)
        if out.returncode != 0:
            print(f"  {qname}: {out.stderr.strip()}")
            continue
        rows = json.loads(out.stdout)["data"]
        got = set()
        for row in rows:
            s = row["enclosing"]
            got.add(tavro_key(s["package_path"], s.get("receiver_type", "").lstrip("*"), s["name"]))
        hit = len(want & got)
        print(f"  {qname:<18} listed {len(rows):5d}  oracle {len(want):5d}  of them listed {hit:5d} "
              f"({100.0 * hit / max(1, len(want)):.1f}%)")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.path.join(os.path.dirname(here), "build")
    parser = argparse.ArgumentParser()
    parser.add_argument("--tavro", default=os.path.join(build, "programs", "tavro", "tavro"))
    parser.add_argument("--edges", default=os.path.join(build, "bench", "tavro-bench-edges"))
    parser.add_argument("--home", default="/tmp/tavro-callgraph-oracle")
    parser.add_argument("--reuse", action="store_true", help="keep an index already in --home")
    args = parser.parse_args()
    env = dict(os.environ, TAVRO_HOME=args.home, TAVRO_DB_KEY=KEY)
    if not args.reuse:
        subprocess.run(["rm", "-rf", args.home], check=True)
        started = time.time()
        subprocess.run([args.tavro, "index", GOROOT_SRC], cwd=GOROOT_SRC, env=env, check=True,
                       stdout=subprocess.DEVNULL)
        print(f"indexed {GOROOT_SRC} in {time.time() - started:.0f} s")
    tavro_edges, _ = load_tavro(args.edges, env)
    # Edges into what the index does not hold (the vendored packages, which
    # the walk leaves out) are no edge tavro could give.
    indexed = load_symbols(args.edges, env)
    oracle_all = run_oracle(PACKAGES)
    oracle = {e for e in oracle_all if e[0] in indexed and e[1] in indexed}
    print(f"oracle edges of the two packages: {sum(e[0][0] in PACKAGES for e in oracle_all)}, "
          f"{sum(e[0][0] in PACKAGES for e in oracle)} between indexed functions")
    report_packages(tavro_edges, oracle)
    report_fan_in(tavro_edges)
    report_callers(args.tavro, env, {e for e in run_oracle(["std"]) if e[0] in indexed and e[1] in indexed})
    print(f"load average: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    sys.exit(main())
