#!/usr/bin/env bash
# The engine has one door: only components/store/src includes its header,
# runs statements on a raw connection or builds SQL text from values; the
# check fails when any other file does one of these.
#   scripts/checks/engine-door.sh [ROOT]
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$ROOT"
# The ways past the door, each as an extended regular expression.
# The engine's own headers, and the store's private headers that include
# them (by any path: the store's tests see components/store/src).
engine_headers=$(grep -lE '#include[[:space:]]*[<"](duckdb\.hpp|duckdb/)' components/store/src/*.hpp |
  xargs -n1 basename | sed 's/\./\\./g' | paste -sd'|')
engine_include="#include[[:space:]]*[<\"](duckdb\\.hpp|duckdb\\.h|duckdb/|([^\">]*/)?($engine_headers)[\">])"
raw_connection='(\.|->)connection\(\)|another_connection\(|duckdb::Connection'
# SQL text built from values, seen one line at a time. A string literal that
# holds an SQL keyword is SQL text; composing it from named fragments, or
# from a table or column name picked from a fixed list, stays allowed: what
# is caught is the shape a value leaves where it joins the text.
sql_word='\b(SELECT|INSERT|UPDATE|DELETE|VALUES|WHERE|FROM|JOIN|SET|AND|OR|IN|LIMIT|OFFSET)\b'
sql_text="\"[^\"]*$sql_word[^\"]*"
# fmt::format of SQL text with a {} placeholder in it.
sql_format="fmt::format\\([^;]*$sql_text\\{[^}]*\\}"
# SQL text followed by a number written out (std::to_string); "$" +
# std::to_string(n) numbers a placeholder and is no value.
sql_number="$sql_text[^\$\"]\"[[:space:]]*\\+[[:space:]]*std::to_string\\("
# SQL text that ends where a value goes (after =, an open parenthesis, a
# comma, IN, VALUES, LIMIT, OFFSET, or an opened quote) and goes on with +.
sql_value_after="$sql_text((=|\\(|,|\\bIN|\\bVALUES|\\bLIMIT|\\bOFFSET)[[:space:]]*|[[:space:]]')\"[[:space:]]*\\+"
# SQL text on a line that later closes a quoted value after a +.
sql_value_closed="$sql_text.*\\+[[:space:]]*\"'"
# Lines marked this way write statements for tools/tavro-sql, which takes
# them as text on its command line and has no parameters to bind.
tool_line='// tavro-sql: no parameters'
sql_patterns=("$sql_format" "$sql_number" "$sql_value_after" "$sql_value_closed")
# Whether any SQL-text pattern flags a line.
flags_sql() {
  local pattern
  [[ "$1" == *"$tool_line"* ]] && return 1
  for pattern in "${sql_patterns[@]}"; do
    grep -qE "$pattern" <<<"$1" && return 0
  done
  return 1
}
# Whether any pattern flags a line.
flags_line() {
  grep -qE "$engine_include|$raw_connection" <<<"$1" || flags_sql "$1"
}
status=0
while read -r expected line; do
  case "$expected" in
    flag) flags_line "$line" || { echo "the check's patterns miss: $line"; status=1; } ;;
    pass) ! flags_line "$line" || { echo "the check's patterns flag: $line"; status=1; } ;;
    '#'*|'') ;;
    *) echo "engine-door-samples.txt: a line is neither flag nor pass: $expected $line"; status=1 ;;
  esac
done < scripts/checks/engine-door-samples.txt
sources() { grep -rnE "$1" components bench tools programs --include='*.cpp' --include='*.hpp' || true; }
offenders=$(
  { sources "$engine_include" | cut -d: -f1
    sources "$raw_connection" | cut -d: -f1
    for pattern in "${sql_patterns[@]}"; do
      sources "$pattern" | { grep -vF "$tool_line" || true; } | cut -d: -f1
    done
  } | { grep -v '^components/store/src/' || true; } | { grep -v '^components/store/include/tavro/store/session.hpp$' || true; } | sort -u)
if [ -n "$offenders" ]; then
  echo "these files reach the engine past store::Session (use tavro/store/session.hpp):"
  echo "$offenders" | sed 's/^/  /'
  status=1
fi
# Store::connection() stays out of the public interface.
if grep -qE '^[[:space:]]*duckdb::Connection& connection\(\)' components/store/include/tavro/store/db.hpp; then
  echo "Store::connection() is still public in components/store/include/tavro/store/db.hpp"
  status=1
fi
exit $status
