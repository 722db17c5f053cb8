#!/usr/bin/env bash
# The engine has one door: only components/store/src includes its header,
# runs statements on a raw connection or builds SQL text from values. Files
# that still do are listed in engine-door-pending.txt; the check fails when a
# file outside that list does any of it, and when a listed file no longer
# does (so the list only shrinks).
#   scripts/checks/engine-door.sh [ROOT]
set -euo pipefail
ROOT=${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
cd "$ROOT"
pending_file=scripts/checks/engine-door-pending.txt
# The three ways past the door, each as an extended regular expression.
engine_include='#include[[:space:]]*[<"](duckdb\.hpp|duckdb/|tavro/store/engine\.hpp)'
raw_connection='(\.|->)connection\(\)|another_connection\(|duckdb::Connection'
formatted_sql='fmt::format\([^;]*(SELECT|INSERT|UPDATE|DELETE|WHERE)[^;]*\{\}|"(SELECT|INSERT|UPDATE|DELETE)[^"]*"[[:space:]]*\+[[:space:]]*std::to_string'
offenders=$(
  { grep -rlE "$engine_include" components bench tools programs --include='*.cpp' --include='*.hpp' || true
    grep -rlE "$raw_connection" components bench tools programs --include='*.cpp' --include='*.hpp' || true
    grep -rlE "$formatted_sql" components bench tools programs --include='*.cpp' || true
  } | { grep -v '^components/store/src/' || true; } | { grep -v '^components/store/include/tavro/store/session.hpp$' || true; } | sort -u)
pending=$( { grep -v '^#' "$pending_file" || true; } | sed '/^$/d' | sort -u)
status=0
new=$(comm -23 <(echo "$offenders" | sed '/^$/d') <(echo "$pending"))
done_now=$(comm -13 <(echo "$offenders" | sed '/^$/d') <(echo "$pending"))
if [ -n "$new" ]; then
  echo "these files reach the engine past store::Session (use tavro/store/session.hpp):"
  echo "$new" | sed 's/^/  /'
  status=1
fi
if [ -n "$done_now" ]; then
  echo "these files no longer reach the engine; remove them from $pending_file:"
  echo "$done_now" | sed 's/^/  /'
  status=1
fi
# Store::connection() stays out of the public interface.
if grep -qE '^[[:space:]]*duckdb::Connection& connection\(\)' components/store/include/tavro/store/db.hpp; then
  echo "Store::connection() is still public in components/store/include/tavro/store/db.hpp"
  status=1
fi
exit $status
