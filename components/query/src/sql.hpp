#pragma once
// The statements of the query library. A statement that finds symbols
// filters by project with "($n = 0 OR <alias>.project_id = $n)", so project
// id 0 reads every project; one that reads rows of ids found before needs no
// project, as ids are the tables' keys. Ties the engine would break at will
// are broken by id, so one index always gives the same answer.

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

// Lookup candidates: the id and object path of each, and the number of
// candidates before the limit. A clause follows; then kLookupTail. Only the
// filtered and ordering columns are read here; the texts of the symbol that
// answers are read by id afterwards, which costs a fresh process far less
// than reading them for every row the filter passes over.
inline constexpr const char* kLookupHead =
    "SELECT MIN(sy.id), sy.object_path, COUNT(*) OVER (), COUNT(*) "
    "FROM symbols sy "
    "JOIN packages pk ON pk.id = sy.package_id ";
// One candidate per object path: symbols that share one (build-tagged
// twins, a property's getter and setter) are one name to the user. Non-tests
// first, then import path.
inline constexpr const char* kLookupTail =
    " GROUP BY sy.object_path ORDER BY MIN(sy.is_test), MIN(pk.import_path), MIN(sy.id) LIMIT 8";

// $1 object path, $2 project: every symbol of the path with its file (empty
// without one), the definition in the lowest file path at the lowest offset
// first (those without a file last, then by id).
inline constexpr const char* kSymbolsOfPath =
    "SELECT sy.id, COALESCE(MIN(bs.rel_path), '') FROM symbols sy "
    "LEFT JOIN branch_symbols bs ON bs.symbol_id = sy.id AND bs.project_id = sy.project_id "
    "WHERE sy.object_path = $1 AND ($2 = 0 OR sy.project_id = $2) "
    "GROUP BY sy.id ORDER BY MIN(bs.rel_path) NULLS LAST, MIN(bs.start_byte) NULLS LAST, sy.id";
// $1 object path, $2 project: the files that define it.
inline constexpr const char* kFilesOfPath =
    "SELECT DISTINCT bs.rel_path FROM symbols sy "
    "JOIN branch_symbols bs ON bs.symbol_id = sy.id AND bs.project_id = sy.project_id "
    "WHERE sy.object_path = $1 AND ($2 = 0 OR sy.project_id = $2) ORDER BY 1";
// $1 project: the length, in characters, of the longest object path.
inline constexpr const char* kLongestObjectPath =
    "SELECT COALESCE(MAX(LENGTH(object_path)), 0) FROM symbols WHERE ($1 = 0 OR project_id = $1)";
// $1 qualified name, $2 project: the import paths that begin it, followed by
// a dot, the longest first.
inline constexpr const char* kPackagesPrefixing =
    "SELECT DISTINCT import_path, LENGTH(import_path) FROM packages "
    "WHERE ($2 = 0 OR project_id = $2) AND starts_with($1, import_path || '.') ORDER BY 2 DESC, 1";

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
// Appended to keep symbols without a receiver only.
inline constexpr const char* kAndFree = " AND COALESCE(sy.receiver_type, '') = ''";
// Appended with the receiver as parameter $n: a pointer receiver and its
// plain type name match each other.
inline std::string and_receiver(int n) {
  return " AND TRIM(sy.receiver_type, '*') = TRIM($" + std::to_string(n) + ", '*')";
}

// $1 import path, $2 project.
inline constexpr const char* kPackageId =
    "SELECT id, import_path FROM packages WHERE import_path = $1 AND ($2 = 0 OR project_id = $2) ORDER BY id LIMIT 1";

// A list of ids as the small side of a join: the engine then reads the
// joined table through its index on that column, only the rows of these ids,
// instead of scanning every row of the columns the statement touches.
#define TAVRO_QUERY_IDS "(SELECT UNNEST($1::BIGINT[]) AS id) w "

// The direct callers of symbols are read table by table, each statement
// reading only the rows of the ids it is given (see TAVRO_QUERY_IDS), and
// put in order by the reader: joined in one statement, the engine scans
// every caller's texts, sites and scores to list a handful.
// $1 symbols, $2 project: every edge into them, with its project.
inline constexpr const char* kEdgesInto =
    "SELECT c.callee_id, c.caller_id, c.site_offset, c.project_id, c.confidence FROM " TAVRO_QUERY_IDS
    "JOIN calls_resolved c ON c.callee_id = w.id "
    "WHERE ($2 = 0 OR c.project_id = $2)";
// $1 symbols: the name and import path of each with a package row.
inline constexpr const char* kNamesByIds =
    "SELECT sy.id, sy.name, pk.import_path FROM " TAVRO_QUERY_IDS
    "JOIN symbols sy ON sy.id = w.id "
    "JOIN packages pk ON pk.id = sy.package_id";
// $1 symbols: their branch rows' projects and files.
inline constexpr const char* kFilesByIds =
    "SELECT bs.symbol_id, bs.project_id, bs.rel_path FROM " TAVRO_QUERY_IDS
    "JOIN branch_symbols bs ON bs.symbol_id = w.id";
// $1 symbols: their score rows' projects and PageRank.
inline constexpr const char* kPageRanksByIds =
    "SELECT sc.symbol_id, sc.project_id, sc.pagerank FROM " TAVRO_QUERY_IDS
    "JOIN scores sc ON sc.symbol_id = w.id";

// Direct callees: the callee's id, its first site, 'static', the highest
// confidence, the site again, 0, the smallest of the caller's files, then
// the 12 symbol columns of the callee. $1 symbol, $2 project, $3 rows.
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
    "SELECT " TAVRO_QUERY_SYMBOL_COLUMNS " FROM " TAVRO_QUERY_IDS
    "JOIN symbols sy ON sy.id = w.id "
    "JOIN packages pk ON pk.id = sy.package_id";

// $1 ids: for each symbol with branch rows of its own project, the smallest
// file and byte range of them.
inline constexpr const char* kPlacesByIds =
    "SELECT w.id, MIN(bs.rel_path), COALESCE(MIN(bs.start_byte), 0), COALESCE(MIN(bs.end_byte), 0) "
    "FROM " TAVRO_QUERY_IDS
    "JOIN branch_symbols bs ON bs.symbol_id = w.id "
    "JOIN symbols sy ON sy.id = w.id AND sy.project_id = bs.project_id "
    "GROUP BY w.id";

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

// $1 target, $2 "%/" and the escaped target, $3 project: the file's id,
// path, package and project. An exact path first, then the longest.
inline constexpr const char* kFileMatch =
    "SELECT f.id, f.path, COALESCE(pk.import_path, ''), f.project_id FROM files f "
    "LEFT JOIN packages pk ON pk.id = f.package_id "
    "WHERE (f.path = $1 OR f.path LIKE $2 ESCAPE '\\') AND ($3 = 0 OR f.project_id = $3) "
    "ORDER BY (f.path = $1) DESC, length(f.path) DESC, f.path, f.id LIMIT 1";

// $1 file path, $2 its project: each symbol placed in the file by a branch
// row of that project, once per start byte.
inline constexpr const char* kFilePlacements =
    "SELECT DISTINCT symbol_id, COALESCE(start_byte, 0) FROM branch_symbols WHERE rel_path = $1 AND project_id = $2";

// $1 symbols, $2 their start bytes (the lists pair up): the 12 symbol
// columns of each and its project, by start byte and id.
#define TAVRO_QUERY_PLACED_SYMBOLS                                  \
  "SELECT " TAVRO_QUERY_SYMBOL_COLUMNS ", sy.project_id FROM "      \
  "(SELECT UNNEST($1::BIGINT[]) AS id, UNNEST($2::BIGINT[]) AS sb) w " \
  "JOIN symbols sy ON sy.id = w.id "                                \
  "JOIN packages pk ON pk.id = sy.package_id "
inline constexpr const char* kPlacedSymbols = TAVRO_QUERY_PLACED_SYMBOLS "ORDER BY w.sb, sy.id";
// The same for more ids than the engine reads through the id index: it
// scans the table then, and $3 and $4, the first and last row holding the
// symbols, let that scan skip the rest. A file's symbols are written
// together, so their rows are near each other.
inline constexpr const char* kPlacedSymbolsInRows =
    TAVRO_QUERY_PLACED_SYMBOLS "WHERE sy.rowid BETWEEN $3 AND $4 ORDER BY w.sb, sy.id";
#undef TAVRO_QUERY_PLACED_SYMBOLS
// $1 symbols: the first and last row holding them; no row when none is stored.
inline constexpr const char* kSymbolRowRange =
    "SELECT MIN(sy.rowid), MAX(sy.rowid) FROM " TAVRO_QUERY_IDS "JOIN symbols sy ON sy.id = w.id "
    "HAVING COUNT(*) > 0";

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
#undef TAVRO_QUERY_IDS

}  // namespace tavro::query::sql
