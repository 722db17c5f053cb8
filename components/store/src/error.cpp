#include "tavro/store/error.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace tavro::store {

EngineErrorType engine_error_type_named(std::string_view name) {
  struct Named {
    std::string_view name;
    EngineErrorType type;
  };
  static constexpr Named kNamed[] = {
      {"IO", EngineErrorType::IO},
      {"Catalog", EngineErrorType::Catalog},
      {"Constraint", EngineErrorType::Constraint},
      {"Permission", EngineErrorType::Permission},
      {"TransactionContext", EngineErrorType::Transaction},
      {"INTERRUPT", EngineErrorType::Interrupt},
      {"Out of Memory", EngineErrorType::OutOfMemory},
      {"Invalid Input", EngineErrorType::InvalidInput},
  };
  if (name.empty()) return EngineErrorType::None;
  for (const Named& named : kNamed) {
    if (named.name == name) return named.type;
  }
  return EngineErrorType::Other;
}

StoreError StoreError::duckdb(std::string message, std::string engine_type) {
  StoreError error;
  error.kind = StoreErrorKind::DuckDb;
  error.message = std::move(message);
  error.engine_error = engine_error_type_named(engine_type);
  error.engine_type = std::move(engine_type);
  return error;
}

StoreError StoreError::io(int os_error) {
  StoreError error;
  error.kind = StoreErrorKind::Io;
  error.os_error = os_error;
  error.message = std::string(std::strerror(os_error)) + " (os error " + std::to_string(os_error) + ")";
  return error;
}

StoreError StoreError::migrate(std::string text) {
  StoreError error;
  error.kind = StoreErrorKind::Migrate;
  error.message = std::move(text);
  return error;
}

StoreError StoreError::schema_mismatch(std::int64_t expected, std::int64_t found) {
  StoreError error;
  error.kind = StoreErrorKind::SchemaMismatch;
  error.expected_version = expected;
  error.found_version = found;
  return error;
}

StoreError StoreError::schema_layout_mismatch() {
  StoreError error;
  error.kind = StoreErrorKind::SchemaLayoutMismatch;
  return error;
}

StoreError StoreError::missing_reference(std::string kind, std::string key) {
  StoreError error;
  error.kind = StoreErrorKind::MissingReference;
  error.reference_kind = std::move(kind);
  error.message = std::move(key);
  return error;
}

StoreError StoreError::key_unavailable(std::string text) {
  StoreError error;
  error.kind = StoreErrorKind::KeyUnavailable;
  error.message = std::move(text);
  return error;
}

StoreError StoreError::project_locked(std::int64_t pid, std::int64_t acquired_at) {
  StoreError error;
  error.kind = StoreErrorKind::ProjectLocked;
  error.pid = pid;
  error.acquired_at = acquired_at;
  return error;
}

std::string StoreError::display() const {
  switch (kind) {
    case StoreErrorKind::DuckDb:
      return "storage: " + message;
    case StoreErrorKind::Io:
      return "io: " + message;
    case StoreErrorKind::Migrate:
      return "migrate: " + message;
    case StoreErrorKind::SchemaMismatch:
      return "schema mismatch: expected version " + std::to_string(expected_version) + ", found " +
             std::to_string(found_version);
    case StoreErrorKind::SchemaLayoutMismatch:
      return "schema layout mismatch";
    case StoreErrorKind::MissingReference:
      return "missing reference: " + reference_kind + " " + message;
    case StoreErrorKind::KeyUnavailable:
      return "encryption key unavailable: " + message;
    case StoreErrorKind::ProjectLocked:
      return "another tavro index is running for this project (pid " + std::to_string(pid) +
             ", started " + std::to_string(acquired_at) + ")";
  }
  return message;
}

bool StoreError::is_database_busy() const {
  if (kind != StoreErrorKind::DuckDb) return false;
  // The engine reports a lock held elsewhere only in its text.
  std::string text = display();
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"busy", "locked", "could not set lock", "conflicting lock"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavro::store
