#!/usr/bin/env python3
"""Writes the generated source trees of the index benchmark (fixed seed).

    make_trees.py OUT

OUT/python: 1,000 Python files of classes whose methods read and write
            `self` fields.
OUT/rust:   1,000 Rust files of the same shape (structs, impl blocks,
            `self.field`).
OUT/many:   50,000 small Python files (one short function each).
"""

import os
import random
import sys

FIELDS = ["count", "total", "name", "items", "limit", "state", "size", "owner", "parent", "cache"]


def python_file(rng, index):
    out = []
    for c in range(rng.randint(2, 4)):
        fields = rng.sample(FIELDS, 5)
        out.append(f"class Model{index}_{c}:\n")
        out.append("    def __init__(self):\n")
        for f in fields:
            out.append(f"        self.{f} = 0\n")
        for m in range(rng.randint(4, 8)):
            a, b, d = rng.sample(fields, 3)
            out.append(f"\n    def step{m}(self, value):\n")
            out.append(f"        if self.{a} > value:\n")
            out.append(f"            self.{b} = self.{a} - value\n")
            out.append("        else:\n")
            out.append(f"            self.{d} += value\n")
            out.append(f"        for i in range(self.{b}):\n")
            out.append(f"            self.{a} = self.{a} + i\n")
            out.append(f"        return self.{d}\n")
        out.append("\n\n")
    return "".join(out)


def rust_file(rng, index):
    out = []
    for c in range(rng.randint(2, 4)):
        fields = rng.sample(FIELDS, 5)
        name = f"Model{index}x{c}"
        out.append(f"pub struct {name} {{\n")
        for f in fields:
            out.append(f"    {f}: u64,\n")
        out.append("}\n\n")
        out.append(f"impl {name} {{\n")
        for m in range(rng.randint(4, 8)):
            a, b, d = rng.sample(fields, 3)
            out.append(f"    pub fn step{m}(&mut self, value: u64) -> u64 {{\n")
            out.append(f"        if self.{a} > value {{\n")
            out.append(f"            self.{b} = self.{a} - value;\n")
            out.append("        } else {\n")
            out.append(f"            self.{d} += value;\n")
            out.append("        }\n")
            out.append(f"        for i in 0..self.{b} {{\n")
            out.append(f"            self.{a} = self.{a} + i;\n")
            out.append("        }\n")
            out.append(f"        self.{d}\n")
            out.append("    }\n\n")
        out.append("}\n\n")
    return "".join(out)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_trees.py OUT")
    out = sys.argv[1]
    rng = random.Random(20261217)
    for i in range(1000):
        write(os.path.join(out, "python", f"pkg{i // 50}", f"mod{i}.py"), python_file(rng, i))
    write(os.path.join(out, "rust", "Cargo.toml"), '[package]\nname = "models"\nversion = "0.1.0"\n')
    for i in range(1000):
        write(os.path.join(out, "rust", "src", f"group{i // 50}", f"mod{i}.rs"), rust_file(rng, i))
    for i in range(50000):
        write(os.path.join(out, "many", f"d{i // 500}", f"f{i}.py"),
              f"def f{i}(x):\n    if x > {i % 7}:\n        return x * {i % 13}\n    return x\n")


if __name__ == "__main__":
    main()
