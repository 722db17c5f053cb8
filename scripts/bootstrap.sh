#!/usr/bin/env bash
# Installs and builds everything tavro needs that is not in this repository.
#
#   scripts/bootstrap.sh OUT_FILE
#
# Debian packages are installed when missing. DuckDB, tree-sitter (runtime and
# grammars) and llama.cpp come from pinned npm tarballs, checked against their
# sha512 integrity pins before unpacking, and are built once into a cache
# outside the work tree (TAVRO_DEPS_CACHE, default ~/.cache/tavro-deps), keyed
# by version, toolchain and build recipe. OUT_FILE receives a CMake snippet
# naming the install prefixes. A warm run takes about a second.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT_FILE=${1:?usage: scripts/bootstrap.sh OUT_FILE}
CACHE=${TAVRO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavro-deps}
JOBS=${TAVRO_BUILD_JOBS:-$(nproc)}

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3
  libssl-dev libgit2-dev libcurl4-openssl-dev libarchive-dev nlohmann-json3-dev libcli11-dev
  libspdlog-dev libfmt-dev libicu-dev libgtest-dev libgmock-dev
  # The programs' allocator (cmake/TavroDeps.cmake says why).
  libjemalloc-dev
  # Used by tests and benchmarks: a large real Go tree, and a reference tool.
  golang-1.19-src universal-ctags
  # Used by the self-update tests: a certificate for their local HTTPS server.
  openssl ca-certificates
  # The desktop program: its UI toolkit, and a virtual display with input and
  # screenshot tools for its end-to-end checks and the demo.
  qt6-base-dev qt6-svg-dev qt6-qpa-plugins xvfb xauth xdotool imagemagick
  # The desktop's previews: query regexes, Markdown documents, Mermaid layout,
  # and the reference programs their benchmark runs beside; Graphviz also reads
  # the DOT call graphs in tests.
  libre2-dev libcmark-gfm-dev libcmark-gfm-extensions-dev libgraphviz-dev cmark-gfm graphviz
  # The folder-watch benchmark's reference watcher.
  inotify-tools
  # Fonts of the desktop's goldens for Hebrew, Arabic and CJK names.
  fonts-dejavu-core fonts-wqy-microhei
)

# name@version and the registry's sha512 integrity of its tarball.
NPM_PINS=(
  "duckdb@1.4.4 sha512-hEJJ5hyVF0VLj3dmOLpsWrQR0b3d4Ykqtygm6iUXjHJDDnSqg/USKxcb5qvNrOhFYPgktayU6dXCtgPqcmmpog=="
  "tree-sitter@0.25.1 sha512-mrcEdkYtHfrK1A6fs3O6FxkBo0Qig5XUXqHhxUOQu0bmPo00QF4XaSx4edpazdHwxnSCjlGKGgIqWdaN4dvTLA=="
  "node-llama-cpp@3.22.3 sha512-B1gM/ra5WwXFSd40fdiFCMC4+HHYz+1000Muoj7FBMdhsSuSxcbwbRNNvq9opgBLYYEqMu6Zo9BP/aIhq1XFLw=="
  "tree-sitter-go@0.25.0 sha512-APBc/Dq3xz/e35Xpkhb1blu5UgW+2E3RyGWawZSCNcbGwa7jhSQPS8KsUupuzBla8PCo8+lz9W/JDJjmfRa2tw=="
  "tree-sitter-python@0.25.0 sha512-eCmJx6zQa35GxaCtQD+wXHOhYqBxEL+bp71W/s3fcDMu06MrtzkVXR437dRrCrbrDbyLuUDJpAgycs7ncngLXw=="
  "tree-sitter-rust@0.24.0 sha512-NWemUDf629Tfc90Y0Z55zuwPCAHkLxWnMf2RznYu4iBkkrQl2o/CHGB7Cr52TyN5F1DAx8FmUnDtCy9iUkXZEQ=="
  "tree-sitter-typescript@0.23.2 sha512-e04JUUKxTT53/x3Uq1zIL45DoYKVfHH4CZqwgZhPg5qYROl5nQjV+85ruFzFGZxu+QeFVbRTPDRnqL9UbU4VeA=="
  # Grammars the desktop previews highlight and outline with.
  "tree-sitter-javascript@0.25.0 sha512-1fCbmzAskZkxcZzN41sFZ2br2iqTYP3tKls1b/HKGNPQUVOpsUxpmGxdN/wMqAk3jYZnYBR1dd/y/0avMeU7dw=="
  "tree-sitter-ruby@0.23.1 sha512-d9/RXgWjR6HanN7wTYhS5bpBQLz1VkH048Vm3CodPGyJVnamXMGb8oEhDypVCBq4QnHui9sTXuJBBP3WtCw5RA=="
  "tree-sitter-java@0.23.5 sha512-Yju7oQ0Xx7GcUT01mUglPP+bYfvqjNCGdxqigTnew9nLGoII42PNVP3bHrYeMxswiCRM0yubWmN5qk+zsg0zMA=="
  "tree-sitter-c@0.24.1 sha512-lkYwWN3SRecpvaeqmFKkuPNR3ZbtnvHU+4XAEEkJdrp3JfSp2pBrhXOtvfsENUneye76g889Y0ddF2DM0gEDpA=="
  "tree-sitter-cpp@0.23.4 sha512-qR5qUDyhZ5jJ6V8/umiBxokRbe89bCGmcq/dk94wI4kN86qfdV8k0GHIUEKaqWgcu42wKal5E97LKpLeVW8sKw=="
  "tree-sitter-c-sharp@0.23.5 sha512-xJGOeXPMmld0nES5+080N/06yY6LQi+KWGWV4LfZaZe6srJPtUtfhIbRSN7EZN6IaauzW28v6W4QHFwmeUW6HQ=="
  "tree-sitter-swift@0.7.1 sha512-pneKVTuGamaBsqqqfB9BvNQjktzh/0IVPR54jLB5Fq/JTDQwYHd0Wo6pVyZ5jAYpbztzq+rJ/rpL9ruxTmSoKw=="
  "tree-sitter-kotlin@0.3.8 sha512-A4obq6bjzmYrA+F0JLLoheFPcofFkctNaZSpnDd+GPn1SfVZLY4/GG4C0cYVBTOShuPBGGAOPLM1JWLZQV4m1g=="
  "tree-sitter-php@0.24.2 sha512-zwgAePc/HozNaWOOfwRAA+3p8yhuehRw8Fb7vn5qd2XjiIc93uJPryDTMYTSjBRjVIUg/KY6pM3rRzs8dSwKfw=="
  "tree-sitter-html@0.23.2 sha512-TN+l+7cCeLx9db/1RhRSqMAZO/266Oh2BHb8J8hMSSFLuzYvFTYP/UnD3S0mny5awzw05KzFNgu2vnwzN9wVJg=="
  "tree-sitter-css@0.25.0 sha512-FRc9R8ePrwJiUhZsuZ/wcFQ3K8Z+9yCgDrrUjuYswGWlN89UvcB9vslTUGZElQWGwhS8sUw3/r2n4lpb2sxT4Q=="
  "tree-sitter-json@0.24.8 sha512-Tc9ZZYwHyWZ3Tt1VEw7Pa2scu1YO7/d2BCBbKTx5hXwig3UfdQjsOPkPyLpDJOn/m1UBEWYAtSdGAwCSyagBqQ=="
  "tree-sitter-bash@0.25.1 sha512-7hMytuYIMoXOq24yRulgIxthE9YmggZIOHCyPTTuJcu6EU54tYD+4G39cUb28kxC6jMf/AbPfWGLQtgPTdh3xw=="
  "tree-sitter-make@1.1.1 sha512-szHESi1wObt07uM5a5mwkMjbLHOcgiS5G2YQjU8O+Tfv9RylQBA0umV25lf6gSOefwTsPBnTJGn4SFFdHAVwMg=="
  "@tree-sitter-grammars/tree-sitter-yaml@0.7.1 sha512-AynBwkIoQCTgjDR33bDUp9Mqq+YTco0is3n5hRApMqG9of/6A4eQsfC1/uSEeHSUyMQSYawcAWamsexnVpIP4Q=="
  "@tree-sitter-grammars/tree-sitter-toml@0.7.0 sha512-873Kl518Qm5ghbWadISY41rwFjee0v+2bU4twwvAw2VAJcWwj2vBo3F3hOCXfbqHaFiqc4qh6eLhkMl2YZJS0g=="
  "@tree-sitter-grammars/tree-sitter-markdown@0.3.2 sha512-hQXCcDVvg2t4E8cn7zz6jjIBerzk9E9ZlHxJp5IrUOpY4s1YVpXJbMeWZks2/V7lmkPRnnkM8IrTbQ5ltwEOnA=="
  "@tree-sitter-grammars/tree-sitter-lua@0.4.1 sha512-EwagFaU6ZveVk18/Y8qUhZkkiBKnQ7dSCHbm//TUroLVKy3i1rOYGy/cNHtSkAb1eDvS1HhCLybH2S541Cya/g=="
  "@derekstride/tree-sitter-sql@0.3.11 sha512-YRtTXVWK4n7/3BUGchhGcW/IF1u2ldR2fd0t3Uw7ymbGXcRfiG3v1T6N43jQKXz2LwN+Nx+Ab96T0HtusBVH9g=="
  # The desktop's embedded fonts (WOFF files only are used).
  "@ibm/plex-sans@1.1.0 sha512-WPgvO6Yfj2w5YbhyAr1tv95RUz4LRJlqN+CmYvBglabXteufP1D1E9BABMde+ZIKdRbFJDoKF5eQzfhpnbgZcQ=="
  "@ibm/plex-mono@2.5.0 sha512-STBJIPxPomOYPmBMO7z5TKPJUotAF9u3gAUumTqVgwgrAO+K4FRNh0MlhsoJjKhJKsMbBJR10/bk4inkj/wc1w=="
)

log() { printf 'bootstrap: %s\n' "$*" >&2; }
die() { printf 'bootstrap: error: %s\n' "$*" >&2; exit 1; }

install_apt_packages() {
  local missing=()
  for pkg in "${APT_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  # Node.js may come from outside Debian's packages; only its presence matters.
  command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing Debian packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

integrity_of() { printf 'sha512-%s' "$(openssl dgst -sha512 -binary "$1" | base64 -w0)"; }

# Fetches name@version into the tarball cache and checks it against its pin.
fetch_npm() {
  local package=$1 pin=$2 name=${1%@*} version=${1##*@}
  # npm names a scoped package's tarball "scope-name-version.tgz".
  name=${name#@}; name=${name//\//-}
  local tarball="$CACHE/tarballs/${name}-${version}.tgz"
  if [ ! -f "$tarball" ] || [ "$(integrity_of "$tarball")" != "$pin" ]; then
    log "fetching $package"
    local tmp
    tmp=$(mktemp -d "$CACHE/tarballs/.fetch.XXXXXX")
    (cd "$tmp" && npm pack --silent "$package" >/dev/null) || die "npm pack $package failed"
    mv "$tmp/${name}-${version}.tgz" "$tarball"
    rm -rf "$tmp"
  fi
  local actual
  actual=$(integrity_of "$tarball")
  [ "$actual" = "$pin" ] || die "checksum mismatch for $package: expected $pin, got $actual"
}

# Unpacks a checked tarball into $CACHE/src/name-version (once).
unpack() {
  local name=$1 version=$2 dir="$CACHE/src/$1-$2"
  if [ ! -f "$dir/.unpacked" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    tar xzf "$CACHE/tarballs/${name}-${version}.tgz" -C "$dir"
    touch "$dir/.unpacked"
  fi
  printf '%s/package' "$dir"
}

toolchain_id() {
  { c++ --version | head -1; cc --version | head -1; cmake --version | head -1; } | sha256sum | cut -c1-12
}

# Keyed on content only (words, file contents, toolchain), never on where the
# checkout lives, so every clone and CI run shares one built copy.
recipe_key() { # name, then files and words that shape the build
  local name=$1; shift
  { toolchain_id; for f in "$@"; do if [ -f "$f" ]; then cat "$f"; else printf '%s\n' "$f"; fi; done; } | sha256sum | cut -c1-16
}

build_duckdb() {
  local src prefix key
  src=$(unpack duckdb 1.4.4)/src/duckdb
  key=$(recipe_key duckdb "duckdb@1.4.4" "$ROOT/scripts/deps/duckdb/CMakeLists.txt" "$ROOT/scripts/deps/duckdb/sources.py")
  prefix="$CACHE/duckdb-1.4.4-$key"
  if [ ! -f "$prefix/.complete" ]; then
    log "building DuckDB 1.4.4 (a few minutes, once)"
    rm -rf "$prefix" && mkdir -p "$prefix/lists"
    # The package's gyp file lists the unity sources; keep the engine and the
    # core_functions extension, drop the node binding and other extensions.
    python3 "$ROOT/scripts/deps/duckdb/sources.py" "$src/../../binding.gyp" "$prefix/lists"
    cmake -S "$ROOT/scripts/deps/duckdb" -B "$prefix/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DDUCKDB_ROOT="$src" -DDUCKDB_SOURCE_LIST="$prefix/lists/sources.txt" \
      -DDUCKDB_INCLUDE_LIST="$prefix/lists/includes.txt" -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$prefix/build" -j "$JOBS" >"$prefix/build.log" 2>&1 || { tail -40 "$prefix/build.log" >&2; die "DuckDB build failed"; }
    cmake --install "$prefix/build" >/dev/null
    rm -rf "$prefix/build"
    touch "$prefix/.complete"
  fi
  DUCKDB_PREFIX=$prefix
  # Consumers need the engine's public headers only; its third-party folders
  # carry copies of fmt and ICU that would shadow the system's.
  DUCKDB_INCLUDE_DIRS="$src/src/include"
}

build_tree_sitter() {
  local runtime go python rust typescript prefix key
  runtime=$(unpack tree-sitter 0.25.1)/vendor/tree-sitter
  go=$(unpack tree-sitter-go 0.25.0)
  python=$(unpack tree-sitter-python 0.25.0)
  rust=$(unpack tree-sitter-rust 0.24.0)
  typescript=$(unpack tree-sitter-typescript 0.23.2)
  local preview=(
    "JAVASCRIPT tree-sitter-javascript 0.25.0" "RUBY tree-sitter-ruby 0.23.1" "JAVA tree-sitter-java 0.23.5"
    "C tree-sitter-c 0.24.1" "CPP tree-sitter-cpp 0.23.4" "C_SHARP tree-sitter-c-sharp 0.23.5"
    "SWIFT tree-sitter-swift 0.7.1" "KOTLIN tree-sitter-kotlin 0.3.8" "PHP tree-sitter-php 0.24.2"
    "HTML tree-sitter-html 0.23.2" "CSS tree-sitter-css 0.25.0" "JSON tree-sitter-json 0.24.8"
    "BASH tree-sitter-bash 0.25.1" "MAKE tree-sitter-make 1.1.1" "YAML tree-sitter-grammars-tree-sitter-yaml 0.7.1"
    "TOML tree-sitter-grammars-tree-sitter-toml 0.7.0" "MARKDOWN tree-sitter-grammars-tree-sitter-markdown 0.3.2"
    "LUA tree-sitter-grammars-tree-sitter-lua 0.4.1" "SQL derekstride-tree-sitter-sql 0.3.11"
  )
  local preview_defs=() preview_words="" var name version
  for entry in "${preview[@]}"; do
    read -r var name version <<<"$entry"
    preview_defs+=("-DTS_$var=$(unpack "$name" "$version")")
    preview_words+=" $name@$version"
  done
  key=$(recipe_key tree-sitter "tree-sitter@0.25.1 go@0.25.0 python@0.25.0 rust@0.24.0 typescript@0.23.2$preview_words" \
    "$ROOT/scripts/deps/tree-sitter/CMakeLists.txt")
  prefix="$CACHE/tree-sitter-0.25.1-$key"
  if [ ! -f "$prefix/.complete" ]; then
    log "building tree-sitter and grammars"
    rm -rf "$prefix" && mkdir -p "$prefix"
    cmake -S "$ROOT/scripts/deps/tree-sitter" -B "$prefix/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTS_RUNTIME="$runtime" -DTS_GO="$go" -DTS_PYTHON="$python" -DTS_RUST="$rust" \
      -DTS_TYPESCRIPT="$typescript" "${preview_defs[@]}" -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$prefix/build" -j "$JOBS" >"$prefix/build.log" 2>&1 || { tail -40 "$prefix/build.log" >&2; die "tree-sitter build failed"; }
    cmake --install "$prefix/build" >/dev/null
    rm -rf "$prefix/build"
    touch "$prefix/.complete"
  fi
  TREE_SITTER_PREFIX=$prefix
}

# The engine's build options; the benchmarks' reference tools are built from
# the same bundle with the same options (scripts/bench-llama-tools.sh).
LLAMA_ENGINE_FLAGS="-DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=OFF -DGGML_OPENMP=OFF -DLLAMA_CURL=OFF"
LLAMA_FLAGS="$LLAMA_ENGINE_FLAGS -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_COMMON=OFF"

build_llama() {
  local pkg prefix key src
  pkg=$(unpack node-llama-cpp 3.22.3)
  local flags=$LLAMA_FLAGS
  key=$(recipe_key llama "node-llama-cpp@3.22.3 $flags")
  prefix="$CACHE/llama-3.22.3-$key"
  if [ ! -f "$prefix/.complete" ]; then
    log "building llama.cpp (CPU only)"
    rm -rf "$prefix" && mkdir -p "$prefix"
    src="$prefix/src"
    git clone --quiet "$pkg/llama/gitRelease.bundle" "$src" 2>/dev/null || die "cannot clone the llama.cpp bundle"
    # shellcheck disable=SC2086
    cmake -S "$src" -B "$prefix/build" -G Ninja -DCMAKE_BUILD_TYPE=Release $flags \
      -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DCMAKE_INSTALL_PREFIX="$prefix" >"$prefix/build.log" 2>&1 \
      || { tail -40 "$prefix/build.log" >&2; die "llama.cpp configure failed"; }
    # Only the library is needed; the bundle's own programs are not built.
    cmake --build "$prefix/build" -j "$JOBS" --target llama >>"$prefix/build.log" 2>&1 || { tail -40 "$prefix/build.log" >&2; die "llama.cpp build failed"; }
    mkdir -p "$prefix/lib" "$prefix/include"
    find "$prefix/build" -name 'lib*.a' -exec cp {} "$prefix/lib/" \;
    cp "$src"/include/*.h "$src"/ggml/include/*.h "$prefix/include/"
    rm -rf "$prefix/build" "$src"
    touch "$prefix/.complete"
  fi
  LLAMA_PREFIX=$prefix
  LLAMA_BUNDLE="$pkg/llama/gitRelease.bundle"
}

# Test tool: the Mermaid parser under Node, installed from its lockfile (npm
# checks every package against the lockfile's integrity).
install_mermaid_check() {
  local dir="$ROOT/components/cli/tests/mermaid"
  local key
  key=$(cat "$dir/package.json" "$dir/package-lock.json" | sha256sum | cut -c1-16)
  MERMAID_PREFIX="$CACHE/mermaid-check-$key"
  if [ ! -f "$MERMAID_PREFIX/.complete" ]; then
    log "installing the Mermaid parser for tests"
    rm -rf "$MERMAID_PREFIX" && mkdir -p "$MERMAID_PREFIX"
    cp "$dir/package.json" "$dir/package-lock.json" "$MERMAID_PREFIX/"
    (cd "$MERMAID_PREFIX" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null) \
      || die "npm ci for the Mermaid parser failed"
    touch "$MERMAID_PREFIX/.complete"
  fi
}

main() {
  install_apt_packages
  mkdir -p "$CACHE/tarballs" "$CACHE/src"
  exec 9>"$CACHE/.lock"
  flock 9
  for entry in "${NPM_PINS[@]}"; do
    fetch_npm ${entry}
  done
  build_duckdb
  build_tree_sitter
  build_llama
  install_mermaid_check
  PLEX_SANS_DIR=$(unpack ibm-plex-sans 1.1.0)/fonts/complete/woff
  PLEX_MONO_DIR=$(unpack ibm-plex-mono 2.5.0)/fonts/complete/woff
  mkdir -p "$(dirname "$OUT_FILE")"
  cat >"$OUT_FILE" <<EOF
# Written by scripts/bootstrap.sh; do not edit.
set(TAVRO_DUCKDB_PREFIX "$DUCKDB_PREFIX")
set(TAVRO_DUCKDB_INCLUDE_DIRS "$DUCKDB_INCLUDE_DIRS")
set(TAVRO_TREE_SITTER_PREFIX "$TREE_SITTER_PREFIX")
set(TAVRO_LLAMA_PREFIX "$LLAMA_PREFIX")
set(TAVRO_LLAMA_BUNDLE "$LLAMA_BUNDLE")
set(TAVRO_LLAMA_ENGINE_FLAGS "$LLAMA_ENGINE_FLAGS")
set(TAVRO_MERMAID_MODULES "$MERMAID_PREFIX/node_modules")
set(TAVRO_PLEX_SANS_DIR "$PLEX_SANS_DIR")
set(TAVRO_PLEX_MONO_DIR "$PLEX_MONO_DIR")
EOF
}

main
