#pragma once
// The store's error: one value type for every failure of a store operation,
// with the short display text that callers wrap or show.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::store {

enum class StoreErrorKind : std::uint8_t {
  DuckDb,                // the database engine failed
  Io,                    // an operating-system I/O error
  Migrate,               // schema creation failed, or the file is not encrypted
  SchemaMismatch,        // the file holds another schema version
  SchemaLayoutMismatch,  // version matches, table set does not
  MissingReference,      // a referenced entity does not exist
  KeyUnavailable,        // no usable database key or data folder
  ProjectLocked,         // another live process indexes the project
};

// The engine's own classification of a failure, for callers that branch on
// it; Other covers every type no caller tells apart.
enum class EngineErrorType : std::uint8_t {
  None,  // not an engine failure, or one without a type
  IO,
  Catalog,
  Constraint,
  Permission,
  Transaction,
  Interrupt,
  OutOfMemory,
  InvalidInput,
  Other,
};

// The type named by the engine's type text ("IO", "Catalog", ...).
EngineErrorType engine_error_type_named(std::string_view name);

struct StoreError {
  StoreErrorKind kind = StoreErrorKind::DuckDb;
  // DuckDb: the engine's message; Io: the OS error text; Migrate and
  // KeyUnavailable: the text; MissingReference: the key.
  std::string message;
  // DuckDb: the engine's error type name ("IO", "Catalog", "Constraint", ...),
  // empty when the failure did not come with one.
  std::string engine_type;
  // DuckDb: the same type as an enum.
  EngineErrorType engine_error = EngineErrorType::None;
  // Io: the errno value.
  int os_error = 0;
  // MissingReference: the fixed text naming what is missing.
  std::string reference_kind;
  // SchemaMismatch.
  std::int64_t expected_version = 0;
  std::int64_t found_version = 0;
  // ProjectLocked: the holder's process id and lock time (unix seconds).
  std::int64_t pid = 0;
  std::int64_t acquired_at = 0;

  static StoreError duckdb(std::string message, std::string engine_type = {});
  // The text is derived from the errno value: "<strerror> (os error N)".
  static StoreError io(int os_error);
  static StoreError migrate(std::string text);
  static StoreError schema_mismatch(std::int64_t expected, std::int64_t found);
  static StoreError schema_layout_mismatch();
  static StoreError missing_reference(std::string kind, std::string key);
  static StoreError key_unavailable(std::string text);
  static StoreError project_locked(std::int64_t pid, std::int64_t acquired_at);

  // "storage: ...", "io: ...", "migrate: ...", "schema mismatch: expected
  // version 13, found 12", ...
  std::string display() const;

  // Whether the failure means another holder has the database open: an
  // engine error whose text reports a busy or locked database or a lock that
  // could not be set.
  bool is_database_busy() const;
};

}  // namespace tavro::store
