#!/usr/bin/env bash
# Builds a deterministic git history for the history benchmark: 2,000
# commits over about 500 files (Go packages, Python, Rust and TypeScript)
# with edits, additions, deletions, renames and merges, fixed names, dates
# and seed. Prints the HEAD commit, which is the same on every run.
#
# Usage: bench/make-history-repo.sh DIR   (DIR must not exist yet)
set -euo pipefail

dir=${1:?usage: make-history-repo.sh DIR}
[ -e "$dir" ] && { echo "make-history-repo.sh: $dir exists" >&2; exit 1; }
mkdir -p "$dir"
cd "$dir"
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
git init -q -b main .

seed=20241217
next() { seed=$(( (seed * 1103515245 + 12345) % 2147483648 )); r=$(( seed / 65536 )); }

path_of() {  # kind number -> path
  local n=$2
  case $1 in
    0) echo "go/p$(( n % 40 ))/f$n.go" ;;
    1) echo "py/pkg$(( n % 10 ))/mod$n.py" ;;
    2) echo "rs/src/m$n.rs" ;;
    *) echo "ts/src/c$n.ts" ;;
  esac
}

content_of() {  # path version -> text
  local p=$1 v=$2 base
  base=$(basename "$p"); base=${base%.*}
  case $p in
    *.go) local pkg; pkg=$(basename "$(dirname "$p")")
          printf 'package %s\n\nfunc F%s(x int) int {\n\tif x > %d {\n\t\treturn x - %d\n\t}\n\treturn x + %d\n}\n' "$pkg" "$base" "$v" "$v" "$v" ;;
    *.py) printf 'def f_%s(x):\n    if x > %d:\n        return x - %d\n    return x + %d\n' "$base" "$v" "$v" "$v" ;;
    *.rs) printf 'pub fn f_%s(x: i64) -> i64 {\n    if x > %d { x - %d } else { x + %d }\n}\n' "$base" "$v" "$v" "$v" ;;
    *)    printf 'export function f_%s(x: number): number {\n  return x > %d ? x - %d : x + %d;\n}\n' "$base" "$v" "$v" "$v" ;;
  esac
}

live=()       # paths in the tree
next_file=0
for kind in 0 1 2 3; do
  for i in $(seq 1 100); do live+=("$(path_of $kind $next_file)"); next_file=$((next_file + 1)); done
done

emit_file() {  # path version
  local text; text=$(content_of "$1" "$2"; echo x); text=${text%x}
  printf 'M 644 inline %s\ndata %d\n%s\n' "$1" "${#text}" "$text"
}

emit_commit() {  # ref mark time message from [merge]
  local author="Dev$(( $2 % 7 ))"
  printf 'commit %s\nmark :%d\nauthor %s <%s@example.com> %d +0000\ncommitter %s <%s@example.com> %d +0000\n' \
    "$1" "$2" "$author" "$author" "$3" "$author" "$author" "$3"
  printf 'data %d\n%s\n' "${#4}" "$4"
  [ -n "$5" ] && printf 'from :%s\n' "$5"
  [ -n "${6:-}" ] && printf 'merge :%s\n' "$6"
  return 0
}

{
  t=1600000000
  emit_commit refs/heads/main 1 $t "initial tree" ""
  for p in "${live[@]}"; do emit_file "$p" 1; done
  head=1
  mark=1
  commits=1
  while [ $commits -lt 2000 ]; do
    mark=$((mark + 1)); t=$((t + 3600))
    if [ $(( commits % 100 )) -eq 50 ]; then
      # A side-branch commit, then its merge into main.
      side=$mark
      emit_commit refs/heads/side $side $t "side work $commits" $head
      next; p=${live[$(( r % ${#live[@]} ))]}; emit_file "$p" $((commits + 5000))
      mark=$((mark + 1)); t=$((t + 3600)); commits=$((commits + 1))
      emit_commit refs/heads/main $mark $t "merge side $commits" $head $side
      next; p=${live[$(( r % ${#live[@]} ))]}; emit_file "$p" $commits
    else
      emit_commit refs/heads/main $mark $t "change $commits" $head
      next; edits=$(( 1 + r % 4 ))
      for _ in $(seq 1 $edits); do
        next; p=${live[$(( r % ${#live[@]} ))]}; emit_file "$p" $commits
      done
      if [ $(( commits % 20 )) -eq 0 ]; then
        next; p=$(path_of $(( r % 4 )) $next_file); next_file=$((next_file + 1))
        live+=("$p"); emit_file "$p" $commits
      fi
      if [ $(( commits % 37 )) -eq 0 ]; then
        next; i=$(( r % ${#live[@]} )); printf 'D %s\n' "${live[$i]}"
        live=("${live[@]:0:$i}" "${live[@]:$((i + 1))}")
      fi
      if [ $(( commits % 41 )) -eq 0 ]; then
        next; i=$(( r % ${#live[@]} )); old=${live[$i]}
        new="${old%.*}_r$commits.${old##*.}"
        printf 'R %s %s\n' "$old" "$new"
        live[$i]=$new
      fi
    fi
    printf '\n'
    head=$mark
    commits=$((commits + 1))
  done
} | git fast-import --quiet
git reset -q --hard main
git rev-parse HEAD
