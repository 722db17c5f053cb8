#!/usr/bin/env python3
"""Makes a git repository of the Go standard library with generated history.

The first commit holds the tree as it is; each later commit adds, edits or
deletes a small generated function in each of 5 Go files picked at random,
with commit dates spread over 120 days. Names, dates and the seed are fixed,
so every run makes the same commits (the same HEAD sha).

Usage: bench/make-go-history.py DIR [--source SRC] [--commits N] [--seed S]
       bench/make-go-history.py DIR --one-more   (adds one more such commit)
"""

import argparse
import os
import random
import shutil
import subprocess
import sys

START = 1_690_000_000  # the first commit's date
SPAN = 120 * 86_400  # the commits' dates cover this many seconds
FILES_PER_COMMIT = 5
MARK = "// generated for the history benchmark"


def git(repo, *args, env=None):
    subprocess.run(["git", "-C", repo, *args], check=True, env=env, stdout=subprocess.DEVNULL)


def git_env(when):
    env = dict(os.environ)
    env.update({
        "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1",
        "GIT_AUTHOR_NAME": "Bench", "GIT_AUTHOR_EMAIL": "bench@example.com",
        "GIT_COMMITTER_NAME": "Bench", "GIT_COMMITTER_EMAIL": "bench@example.com",
        "GIT_AUTHOR_DATE": f"@{when} +0000", "GIT_COMMITTER_DATE": f"@{when} +0000",
    })
    return env


def go_files(repo):
    out = []
    for top, dirs, files in os.walk(repo):
        dirs[:] = sorted(d for d in dirs if d not in (".git", "testdata"))
        for name in sorted(files):
            if name.endswith(".go") and not name.endswith("_test.go"):
                out.append(os.path.relpath(os.path.join(top, name), repo))
    return sorted(out)


def function(name, version):
    return (f"\n{MARK}\nfunc {name}(x int) int {{\n\tif x > {version} {{\n"
            f"\t\treturn x - {version}\n\t}}\n\treturn x + {version}\n}}\n")


def change(path, rng, serial):
    """Adds, edits or deletes one generated function of the file."""
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        text = f.read()
    head, sep, tail = text.partition("\n" + MARK + "\n")
    generated = [] if not sep else [MARK + "\n" + block for block in tail.split("\n" + MARK + "\n")]
    op = rng.randrange(3) if generated else 0
    if op == 0:
        generated.append(function(f"benchGenerated{serial}", serial)[1:])
    elif op == 1:
        i = rng.randrange(len(generated))
        name = generated[i].split("func ", 1)[1].split("(", 1)[0]
        generated[i] = function(name, serial)[1:]
    else:
        generated.pop(rng.randrange(len(generated)))
    body = head if not generated else head + "\n" + "\n".join(g.rstrip("\n") + "\n" for g in generated)
    with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
        f.write(body)


def pick(rng, files, touched):
    """5 distinct files, about half of them among those changed before, so
    that later commits edit and delete what earlier ones added."""
    chosen = []
    while len(chosen) < FILES_PER_COMMIT:
        pool = sorted(touched) if touched and rng.random() < 0.5 else files
        path = pool[rng.randrange(len(pool))]
        if path not in chosen:
            chosen.append(path)
    return chosen


def generated_files(repo, files):
    out = set()
    for path in files:
        with open(os.path.join(repo, path), encoding="utf-8", errors="surrogateescape") as f:
            if MARK in f.read():
                out.add(path)
    return out


def commit_changes(repo, rng, serial, when, files, touched):
    for path in pick(rng, files, touched):
        change(os.path.join(repo, path), rng, serial)
        touched.add(path)
    git(repo, "add", "-A", env=git_env(when))
    git(repo, "commit", "-q", "-m", f"generated change {serial}", env=git_env(when))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--source", default="/usr/share/go-1.19/src")
    parser.add_argument("--commits", type=int, default=100)
    parser.add_argument("--seed", type=int, default=20261219)
    parser.add_argument("--one-more", action="store_true")
    args = parser.parse_args()
    repo = args.dir
    if args.one_more:
        count = int(subprocess.run(["git", "-C", repo, "rev-list", "--count", "HEAD"], check=True,
                                   capture_output=True, text=True).stdout)
        rng = random.Random(args.seed * 7919 + count)
        files = go_files(repo)
        commit_changes(repo, rng, count, START + SPAN + count * 60, files, generated_files(repo, files))
        return 0
    if os.path.exists(repo):
        print(f"make-go-history.py: {repo} exists", file=sys.stderr)
        return 1
    shutil.copytree(args.source, repo, symlinks=True)
    git(repo, "init", "-q", "-b", "main", ".", env=git_env(START))
    git(repo, "add", "-A", env=git_env(START))
    git(repo, "commit", "-q", "-m", "the tree as shipped", env=git_env(START))
    rng = random.Random(args.seed)
    files = go_files(repo)
    touched = set()
    for serial in range(1, args.commits + 1):
        commit_changes(repo, rng, serial, START + serial * SPAN // args.commits, files, touched)
    head = subprocess.run(["git", "-C", repo, "rev-parse", "HEAD"], check=True, capture_output=True, text=True)
    print(head.stdout.strip())
    return 0


if __name__ == "__main__":
    sys.exit(main())
