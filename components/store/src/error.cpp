/*
 * Builds StoreError values and turns them into text. The static factories each wrap their
 * arguments in one alternative, and the DuckDb one also classifies the engine's type name so that
 * callers can branch on an enum. Each alternative's display gives a full line with its own prefix,
 * while detail gives the bare payload. is_database_busy works on the displayed text, so the
 * wording of engine messages matters to it.
 */
#include "tavro/store/error.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace tavro::store {

// The match is exact and case-sensitive, so each entry must be spelled just as the engine spells
// it, capitals and spaces included. An empty name gives None and an unlisted one gives Other,
// which keeps "no type" apart from "a type not handled here".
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
  // Classified before the return statement, because engine_type is moved from there.
  const EngineErrorType type = engine_error_type_named(engine_type);
  return DuckDb{std::move(message), std::move(engine_type), type};
}

StoreError StoreError::io(int os_error) {
  // The number is kept next to the text, since strerror wording differs between platforms. On
  // Linux, 2 gives "No such file or directory (os error 2)".
  return Io{os_error, std::string(std::strerror(os_error)) + " (os error " + std::to_string(os_error) + ")"};
}

StoreError StoreError::migrate(std::string text) { return Migrate{std::move(text)}; }

StoreError StoreError::schema_mismatch(std::int64_t expected, std::int64_t found) {
  return SchemaMismatch{expected, found};
}

StoreError StoreError::schema_layout_mismatch() { return SchemaLayoutMismatch{}; }

StoreError StoreError::missing_reference(std::string kind, std::string key) {
  return MissingReference{std::move(kind), std::move(key)};
}

StoreError StoreError::key_unavailable(std::string text) { return KeyUnavailable{std::move(text)}; }

StoreError StoreError::project_locked(std::int64_t pid, std::int64_t acquired_at) {
  return ProjectLocked{pid, acquired_at};
}

std::string StoreError::DuckDb::display() const { return "storage: " + message; }
std::string StoreError::Io::display() const { return "io: " + message; }
std::string StoreError::Migrate::display() const { return "migrate: " + message; }
std::string StoreError::SchemaMismatch::display() const {
  return "schema mismatch: expected version " + std::to_string(expected_version) + ", found " +
         std::to_string(found_version);
}
std::string StoreError::SchemaLayoutMismatch::display() const { return "schema layout mismatch"; }
std::string StoreError::MissingReference::display() const { return "missing reference: " + kind + " " + key; }
std::string StoreError::KeyUnavailable::display() const { return "encryption key unavailable: " + message; }
std::string StoreError::ProjectLocked::display() const {
  return "another tavro index is running for this project (pid " + std::to_string(pid) + ", started " +
         std::to_string(acquired_at) + ")";
}

// A missing reference yields its key without the kind. Alternatives not tested here, such as
// SchemaMismatch and ProjectLocked, yield an empty string.
std::string StoreError::detail() const {
  if (const auto* e = get<DuckDb>()) return e->message;
  if (const auto* e = get<Io>()) return e->message;
  if (const auto* e = get<Migrate>()) return e->message;
  if (const auto* e = get<MissingReference>()) return e->key;
  if (const auto* e = get<KeyUnavailable>()) return e->message;
  return {};
}

// Answers for engine errors alone: a ProjectLocked error gives false, although it too reports a
// lock.
bool StoreError::is_database_busy() const {
  if (!is<DuckDb>()) return false;
  // The engine reports a lock held elsewhere only in its text.
  std::string text = display();
  // Lowered so that "Could not set lock" matches the lower-case words below. The lambda takes
  // unsigned char because tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"busy", "locked", "could not set lock", "conflicting lock"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavro::store
