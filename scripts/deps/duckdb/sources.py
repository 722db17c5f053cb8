"""Writes DuckDB's source and include lists from the npm package's binding.gyp.

Keeps the engine and the core_functions extension; drops the node binding and
the parquet, icu and json extensions with their third-party code.
"""
import ast
import pathlib
import sys

gyp = ast.literal_eval(pathlib.Path(sys.argv[1]).read_text())
target = gyp["targets"][0]
skip = ("extension/parquet", "extension/icu", "extension/json", "ub_extension_parquet",
        "ub_extension_icu", "ub_extension_json", "third_party/parquet", "third_party/thrift",
        "third_party/snappy", "third_party/brotli", "third_party/lz4/")
prefix = "src/duckdb/"
sources = [s[len(prefix):] for s in target["sources"]
           if s.startswith(prefix) and not any(k in s for k in skip)]
includes = [i[len(prefix):] for i in target["include_dirs"] if i.startswith(prefix)]
out = pathlib.Path(sys.argv[2])
(out / "sources.txt").write_text("\n".join(sources) + "\n")
(out / "includes.txt").write_text("\n".join(dict.fromkeys(includes)) + "\n")
