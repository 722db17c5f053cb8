#pragma once
// The statements of the query library. Every statement filters by project
// with "($n = 0 OR <alias>.project_id = $n)", so project id 0 reads every
// project. Ties the engine would break at will are broken by id, so one index
// always gives the same answer.

#include <string>

namespace tavro::query::sql {

// The identity, text and flag columns of a symbol `sy` and its package `pk`,
// in the order scan_symbol reads them (12 columns).
#define TAVRO_QUERY_SYMBOL_COLUMNS                                                           \
  "sy.id, sy.package_id, pk.import_path, sy.object_path, sy.kind, sy.name, sy.display_name, " \
  "sy.receiver_type, sy.signature_structured, sy.doc, sy.is_exported, sy.is_test"

#define TAVRO_QUERY_SYMBOL_GROUP                                                              \
  "GROUP BY sy.id, sy.package_id, pk.import_path, sy.object_path, sy.kind, sy.name, "          \
  "sy.display_name, sy.receiver_type, sy.signature_structured, sy.doc, sy.is_exported, sy.is_test"

// Lookup candidates: the 12 symbol columns, two zero metrics, a file of the
// symbol with its byte range (each the smallest of its branch rows), and the
// number of candidates before the limit. A clause follows; then kLookupTail.
inline constexpr const char* kLookupHead =
    "SELECT " TAVRO_QUERY_SYMBOL_COLUMNS ", 0, 0, "
    "COALESCE(MIN(bs.rel_path), ''), COALESCE(MIN(bs.start_byte), 0), COALESCE(MIN(bs.end_byte), 0), "
    "COUNT(*) OVER () "
    "FROM symbols sy "
    "JOIN packages pk ON pk.id = sy.package_id "
    "LEFT JOIN branch_symbols bs ON bs.symbol_id = sy.id AND bs.project_id = sy.project_id ";
// Non-tests first, then import path.
inline constexpr const char* kLookupTail =
    " " TAVRO_QUERY_SYMBOL_GROUP " ORDER BY sy.is_test, pk.import_path, sy.id LIMIT 8";

// $1 object path, $2 project.
inline constexpr const char* kWhereExactPath = "WHERE sy.object_path = $1 AND ($2 = 0 OR sy.project_id = $2)";
// $1 import path, $2 name, $3 project.
inline constexpr const char* kWherePackageAndName =
    "WHERE pk.import_path = $1 AND sy.name = $2 AND ($3 = 0 OR sy.project_id = $3)";
// $1 name, $2 project.
inline constexpr const char* kWhereName = "WHERE sy.name = $1 AND ($2 = 0 OR sy.project_id = $2)";
// $1 "%/" and the package text, $2 the package text, $3 name, $4 project.
inline constexpr const char* kWherePackageSuffix =
    "WHERE (pk.import_path LIKE $1 OR pk.import_path = $2) AND sy.name = $3 AND ($4 = 0 OR sy.project_id = $4)";
// Appended with the receiver as parameter $n: a pointer receiver and its
// plain type name match each other.
inline std::string and_receiver(int n) {
  return " AND TRIM(sy.receiver_type, '*') = TRIM($" + std::to_string(n) + ", '*')";
}

// $1 import path, $2 project.
inline constexpr const char* kPackageId =
    "SELECT id, import_path FROM packages WHERE import_path = $1 AND ($2 = 0 OR project_id = $2) ORDER BY id LIMIT 1";

// The order of a symbol's direct callers: the most central caller first
// (PageRank, 0 without a score row), then import path, name, id, site, file.
#define TAVRO_QUERY_CALLER_ORDER \
  "COALESCE(MAX(sc.pagerank), 0) DESC, pk.import_path, sy.name, sy.id, c.site_offset, bs.rel_path"

// Direct edges: the other symbol's id, the site, 'static', the highest
// confidence, the site again, 0, the caller's file, then the 12 symbol
// columns of the other end (aliased sy). $1 symbol, $2 project, $3 rows.
inline constexpr const char* kCallersById =
    "SELECT c.caller_id, c.site_offset, 'static' AS algorithm, MAX(c.confidence) AS confidence, "
    "COALESCE(c.site_offset, 0), 0, COALESCE(bs.rel_path, ''), " TAVRO_QUERY_SYMBOL_COLUMNS " "
    "FROM calls_resolved c "
    "JOIN symbols sy ON sy.id = c.caller_id "
    "JOIN packages pk ON pk.id = sy.package_id "
    "LEFT JOIN branch_symbols bs ON bs.symbol_id = c.caller_id AND bs.project_id = c.project_id "
    "LEFT JOIN scores sc ON sc.symbol_id = sy.id AND sc.project_id = c.project_id "
    "WHERE c.callee_id = $1 AND ($2 = 0 OR c.project_id = $2) "
    "GROUP BY c.caller_id, c.site_offset, bs.rel_path, " TAVRO_QUERY_SYMBOL_COLUMNS " "
    "ORDER BY " TAVRO_QUERY_CALLER_ORDER " "
    "LIMIT $3";

// The direct callers of several symbols, each list in the order
// kCallersById gives for that symbol alone: the position of the symbol, the
// caller's id, the site, the highest confidence and the caller's file. The
// lists are cut by the reader: a per-symbol row number costs more than the
// rows past the cut, which the grouping holds in any case. The callers'
// texts are read once, afterwards, with those of the walk.
// $1 symbols, $2 their positions, $3 project.
inline constexpr const char* kCallersOfEach =
    "SELECT r.pos, c.caller_id, c.site_offset, MAX(c.confidence), COALESCE(bs.rel_path, '') "
    "FROM (SELECT UNNEST($1::BIGINT[]) AS id, UNNEST($2::BIGINT[]) AS pos) r "
    "JOIN calls_resolved c ON c.callee_id = r.id "
    "JOIN symbols sy ON sy.id = c.caller_id "
    "JOIN packages pk ON pk.id = sy.package_id "
    "LEFT JOIN branch_symbols bs ON bs.symbol_id = c.caller_id AND bs.project_id = c.project_id "
    "LEFT JOIN scores sc ON sc.symbol_id = sy.id AND sc.project_id = c.project_id "
    "WHERE ($3 = 0 OR c.project_id = $3) "
    "GROUP BY r.pos, c.caller_id, c.site_offset, bs.rel_path, sy.id, pk.import_path, sy.name "
    "ORDER BY r.pos, " TAVRO_QUERY_CALLER_ORDER;

inline constexpr const char* kCalleesById =
    "SELECT sy.id, MIN(c.site_offset) AS site_offset, 'static' AS algorithm, MAX(c.confidence) AS confidence, "
    "COALESCE(MIN(c.site_offset), 0), 0, COALESCE(MIN(bs.rel_path), ''), " TAVRO_QUERY_SYMBOL_COLUMNS " "
    "FROM calls_resolved c "
    "JOIN symbols sy ON sy.id = c.callee_id "
    "JOIN packages pk ON pk.id = sy.package_id "
    "LEFT JOIN branch_symbols bs ON bs.symbol_id = c.caller_id AND bs.project_id = c.project_id "
    "WHERE c.caller_id = $1 AND ($2 = 0 OR c.project_id = $2) "
    "GROUP BY c.caller_id, " TAVRO_QUERY_SYMBOL_COLUMNS " "
    "ORDER BY MIN(c.site_offset), sy.id "
    "LIMIT $3";

// One level of walks from several starts: the edges leaving (or entering)
// each walk's frontier, one row per walk and symbol on the other end with
// the highest confidence. Edges to a callee without symbol row are not
// followed. $1 the walks' positions, $2 their frontier symbols (the two lists
// pair up), $3 project.
#define TAVRO_QUERY_FRONTIER "(SELECT UNNEST($1::BIGINT[]) AS walk, UNNEST($2::BIGINT[]) AS id) fr "
inline constexpr const char* kCalleesOfLevel =
    "SELECT fr.walk, c.callee_id, MAX(c.confidence) FROM " TAVRO_QUERY_FRONTIER
    "JOIN calls_resolved c ON c.caller_id = fr.id "
    "JOIN symbols s ON s.id = c.callee_id "
    "WHERE ($3 = 0 OR c.project_id = $3) "
    "GROUP BY fr.walk, c.callee_id";
inline constexpr const char* kCallersOfLevel =
    "SELECT fr.walk, c.caller_id, MAX(c.confidence) FROM " TAVRO_QUERY_FRONTIER
    "JOIN calls_resolved c ON c.callee_id = fr.id "
    "JOIN symbols s ON s.id = c.callee_id "
    "WHERE ($3 = 0 OR c.project_id = $3) "
    "GROUP BY fr.walk, c.caller_id";
#undef TAVRO_QUERY_FRONTIER

// $1 ids. No project filter: ids are the table's key.
inline constexpr const char* kSymbolsByIds =
    "SELECT " TAVRO_QUERY_SYMBOL_COLUMNS " FROM symbols sy "
    "JOIN packages pk ON pk.id = sy.package_id "
    "WHERE sy.id IN (SELECT UNNEST($1::BIGINT[]))";

// $1 paths, $2 project.
inline constexpr const char* kGeneratedFiles =
    "SELECT DISTINCT path FROM files "
    "WHERE path IN (SELECT UNNEST($1::VARCHAR[])) AND ($2 = 0 OR project_id = $2) AND is_generated <> 0";

// For each position, the lowest id of a symbol of kind "type" with that
// name in the package of that import path. $1 positions, $2 import paths,
// $3 type names (the three lists pair up), $4 project.
inline constexpr const char* kReceiverTypes =
    "SELECT d.pos, MIN(sy.id) "
    "FROM (SELECT UNNEST($1::BIGINT[]) AS pos, UNNEST($2::VARCHAR[]) AS import_path, "
    "UNNEST($3::VARCHAR[]) AS name) d "
    "JOIN packages pk ON pk.import_path = d.import_path "
    "JOIN symbols sy ON sy.package_id = pk.id AND sy.name = d.name "
    "WHERE sy.kind = 'type' AND ($4 = 0 OR sy.project_id = $4) "
    "GROUP BY d.pos";

// The interfaces recorded for each type: its position and the interface's
// id, by position and id. Their texts are read only when there are any:
// no index run writes `impls`. $1 positions, $2 type ids, $3 project.
inline constexpr const char* kInterfacesOfEach =
    "SELECT DISTINCT d.pos, sy.id "
    "FROM (SELECT UNNEST($1::BIGINT[]) AS pos, UNNEST($2::BIGINT[]) AS type_id) d "
    "JOIN impls i ON i.type_id = d.type_id "
    "JOIN symbols sy ON sy.id = i.interface_id "
    "JOIN packages pk ON pk.id = sy.package_id "
    "WHERE ($3 = 0 OR i.project_id = $3) "
    "ORDER BY d.pos, sy.id";

// $1 package id, $2 project. Symbols without branch row come last.
inline constexpr const char* kPackageSymbols =
    "SELECT " TAVRO_QUERY_SYMBOL_COLUMNS " FROM symbols sy "
    "JOIN packages pk ON pk.id = sy.package_id "
    "LEFT JOIN branch_symbols bs ON bs.symbol_id = sy.id AND bs.project_id = sy.project_id "
    "WHERE sy.package_id = $1 AND ($2 = 0 OR sy.project_id = $2) "
    TAVRO_QUERY_SYMBOL_GROUP " "
    "ORDER BY MIN(bs.rel_path) NULLS LAST, MIN(bs.start_byte) NULLS LAST, sy.id";

// $1 target, $2 "%/" and the escaped target, $3 project. An exact path
// first, then the longest.
inline constexpr const char* kFileMatch =
    "SELECT f.id, f.path, COALESCE(pk.import_path, '') FROM files f "
    "LEFT JOIN packages pk ON pk.id = f.package_id "
    "WHERE (f.path = $1 OR f.path LIKE $2 ESCAPE '\\') AND ($3 = 0 OR f.project_id = $3) "
    "ORDER BY (f.path = $1) DESC, length(f.path) DESC, f.path, f.id LIMIT 1";

// $1 file id, $2 project: one row per symbol and start byte in the file.
inline constexpr const char* kFileSymbols =
    "SELECT DISTINCT " TAVRO_QUERY_SYMBOL_COLUMNS ", COALESCE(bs.start_byte, 0) AS sb FROM symbols sy "
    "JOIN packages pk ON pk.id = sy.package_id "
    "JOIN branch_symbols bs ON bs.symbol_id = sy.id AND bs.project_id = sy.project_id "
    "JOIN files f ON f.path = bs.rel_path AND f.project_id = bs.project_id "
    "WHERE f.id = $1 AND ($2 = 0 OR sy.project_id = $2) "
    "ORDER BY sb, sy.id";

// Diff review: every statement serves all files of a diff at once, since a
// statement's cost is mostly its first read of the stored columns.
// $1 diff paths, $2 for each "/" and the path, $3 their positions, $4
// project: for each position the exact path, else the shortest path ending
// in "/" and the diff path. The path is compared as it is, never as a
// pattern.
inline constexpr const char* kDiffFileMatch =
    "SELECT DISTINCT ON (d.i) d.i, f.path, f.content_hash "
    "FROM (SELECT UNNEST($1::VARCHAR[]) AS p, UNNEST($2::VARCHAR[]) AS tail, UNNEST($3::BIGINT[]) AS i) d "
    "JOIN files f ON (f.path = d.p OR suffix(f.path, d.tail)) AND ($4 = 0 OR f.project_id = $4) "
    "ORDER BY d.i, length(f.path), f.path, f.id";

// $1 indexed paths, $2 project: the 12 symbol columns, cyclomatic,
// cognitive, lines effective, the byte range, the file's changes in 90 days,
// the risk and the path; one row per branch row of a symbol in a file, by
// path and start byte. The files and their branch rows are picked first, so
// only their symbols are joined.
inline constexpr const char* kDiffFileSymbols =
    "WITH placed AS ("
    "SELECT f.id AS file_id, f.project_id, f.path, bs.symbol_id, bs.start_byte, bs.end_byte FROM files f "
    "JOIN branch_symbols bs ON bs.rel_path = f.path AND bs.project_id = f.project_id "
    "WHERE f.path IN (SELECT UNNEST($1::VARCHAR[])) AND ($2 = 0 OR f.project_id = $2)) "
    "SELECT " TAVRO_QUERY_SYMBOL_COLUMNS ", "
    "COALESCE(lm.cyclomatic, 0), COALESCE(lm.cognitive, 0), COALESCE(lm.lines_effective, 0), "
    "COALESCE(p.start_byte, 0), COALESCE(p.end_byte, 0), "
    "COALESCE(gs.changes_90d, 0), COALESCE(sc.risk, 0), p.path "
    "FROM placed p "
    "JOIN symbols sy ON sy.id = p.symbol_id AND sy.project_id = p.project_id "
    "JOIN packages pk ON pk.id = sy.package_id "
    "LEFT JOIN git_signals gs ON gs.file_id = p.file_id AND gs.project_id = p.project_id "
    "LEFT JOIN scores sc ON sc.symbol_id = sy.id AND sc.project_id = sy.project_id "
    "LEFT JOIN local_symbol_metrics lm ON lm.project_id = sy.project_id AND lm.body_hash = sy.body_hash "
    "ORDER BY p.path, p.start_byte, sy.id";

#undef TAVRO_QUERY_SYMBOL_COLUMNS
#undef TAVRO_QUERY_SYMBOL_GROUP
#undef TAVRO_QUERY_CALLER_ORDER

}  // namespace tavro::query::sql
