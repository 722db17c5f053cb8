#pragma once
// The store's error: one value type for every failure of a store operation,
// with the short display text that callers wrap or show.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tavro/base/one_of.hpp"

namespace tavro::store {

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

struct StoreError : OneOf<StoreError> {
  // The database engine failed.
  struct DuckDb {
    std::string message;  // the engine's message
    // The engine's error type name ("IO", "Catalog", "Constraint", ...),
    // empty when the failure did not come with one.
    std::string engine_type;
    EngineErrorType engine_error = EngineErrorType::None;  // the same type as an enum
    std::string display() const;
  };
  // An operating-system I/O error.
  struct Io {
    int os_error = 0;     // the errno value
    std::string message;  // "<strerror> (os error N)"
    std::string display() const;
  };
  // Schema creation failed, or the file is not encrypted.
  struct Migrate {
    std::string message;
    std::string display() const;
  };
  // The file holds another schema version.
  struct SchemaMismatch {
    std::int64_t expected_version = 0;
    std::int64_t found_version = 0;
    std::string display() const;
  };
  // The version matches, the table set does not.
  struct SchemaLayoutMismatch {
    std::string display() const;
  };
  // A referenced entity does not exist.
  struct MissingReference {
    std::string kind;  // the fixed text naming what is missing
    std::string key;
    std::string display() const;
  };
  // No usable database key or data folder.
  struct KeyUnavailable {
    std::string message;
    std::string display() const;
  };
  // Another live process indexes the project.
  struct ProjectLocked {
    std::int64_t pid = 0;          // the holder's process id
    std::int64_t acquired_at = 0;  // its lock time, unix seconds
    std::string display() const;
  };

  using Value = std::variant<DuckDb, Io, Migrate, SchemaMismatch, SchemaLayoutMismatch, MissingReference,
                             KeyUnavailable, ProjectLocked>;

  // An engine failure without text; spelled out because the variant's own
  // default cannot see DuckDb's member defaults inside this class.
  StoreError() : value(DuckDb{}) {}
  template <AlternativeOf<StoreError> T>
  StoreError(T&& error) : value(std::forward<T>(error)) {}

  static StoreError duckdb(std::string message, std::string engine_type = {});
  // The text is derived from the errno value: "<strerror> (os error N)".
  static StoreError io(int os_error);
  static StoreError migrate(std::string text);
  static StoreError schema_mismatch(std::int64_t expected, std::int64_t found);
  static StoreError schema_layout_mismatch();
  static StoreError missing_reference(std::string kind, std::string key);
  static StoreError key_unavailable(std::string text);
  static StoreError project_locked(std::int64_t pid, std::int64_t acquired_at);

  // display(), inherited, is the held kind's text: "storage: ...", "io: ...",
  // "migrate: ...", "schema mismatch: expected version 13, found 12", ...

  // The held kind's own text without the prefix display() puts before it:
  // the engine's message, the OS error text, the migrate or key text, the
  // missing key; empty for the kinds that carry no text (the two schema
  // mismatches, a locked project).
  // For callers that wrap a failure in a text of their own.
  std::string detail() const;

  // Whether the failure means another holder has the database open: an
  // engine error whose text reports a busy or locked database or a lock that
  // could not be set.
  bool is_database_busy() const;

  Value value;
};

}  // namespace tavro::store
