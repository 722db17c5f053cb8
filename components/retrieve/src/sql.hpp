#pragma once
// The statements of the search: the project's symbol texts (in parts by row
// position), its current vectors of one kind, and the metadata of the ranked
// candidates.

namespace tavro::retrieve::sql {

// One past the last row of the symbols table (0 when empty); the rows only,
// no column is read.
inline constexpr const char* kSymbolRowsEnd = "SELECT COALESCE(MAX(rowid) + 1, 0) FROM symbols";

// $1 project, $2 and $3 the rows [$2, $3) of the table.
inline constexpr const char* kLexicalRows =
    "SELECT id, name, display_name, name_expanded, object_path, signature_structured, doc "
    "FROM symbols WHERE project_id = $1 AND rowid >= $2 AND rowid < $3";

// $1 embedding kind, $2 project.
inline constexpr const char* kCurrentVectors =
    "SELECT symbol_id, embedding FROM vec_symbol_embeddings WHERE kind = $1 AND project_id = $2 AND to_ord IS NULL";

// $1 the candidate ids as one list.
inline constexpr const char* kHydrate =
    "SELECT s.id, p.import_path, s.name, s.receiver_type, s.kind, s.is_exported, s.is_test, s.token_hash, "
    "s.object_path "
    "FROM symbols s JOIN packages p ON p.id = s.package_id WHERE s.id IN (SELECT UNNEST($1::BIGINT[]))";

}  // namespace tavro::retrieve::sql
