#pragma once
// The project registry: projects.json in the data folder, the list of every
// project either program has indexed or opened. It outlives the store, which
// can be rebuilt from it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tavro/app/error.hpp"
#include "tavro/base/expected.hpp"
#include "tavro/store/db.hpp"

namespace tavro::app {

struct ProjectEntry {
  std::string name;
  std::filesystem::path root_path;
  std::int64_t id = 0;              // the store's project id; 0 = none
  std::int64_t last_opened_at = 0;  // unix seconds; 0 = never
};

// TAVRO_HOME/projects.json, else $HOME/.tavro/projects.json; none without either.
std::optional<std::filesystem::path> project_registry_path();

// The registry's entries, newest opened first, then by name. A missing,
// unreadable or malformed file, or one of another version, reads as empty.
std::vector<ProjectEntry> load_project_registry();

// Replaces the file with these entries, in the given order. The new text is
// written to a temporary file and renamed over the old one, so readers never
// see a partial file.
Expected<void, RegistryError> write_project_registry(const std::vector<ProjectEntry>& entries);

// Adds the entry, or updates the entry with the same root (compared as paths):
// its name always, its id and last-opened time only with values above 0.
// Returns the list as written. Holds the registry lock across the read and
// the write, so concurrent recorders never lose each other's entries.
Expected<std::vector<ProjectEntry>, RegistryError> upsert_project_in_registry(const ProjectEntry& entry);

Expected<void, AppError> record_project(const ProjectEntry& entry);

// Reads the registry, lets `change` edit the entries and writes them back
// only when it returns true, all under the registry lock.
Expected<void, RegistryError> update_project_registry(
    const std::function<bool(std::vector<ProjectEntry>&)>& change);

// Marks the project opened now, in the registry (when listed) and in the
// store (when it opens and knows the root).
Expected<void, AppError> touch_project(const std::filesystem::path& root);

// Drops the project from the registry and deletes its rows from the store
// (when it opens and knows the root). Other projects' rows stay as they are.
Expected<void, AppError> remove_project(const std::filesystem::path& root);

// The registry for the start screen, registered in the store when it opens,
// with the store's ids.
std::vector<ProjectEntry> load_projects();

// Registers every entry in the open store, takes the store's ids, marks
// opened projects opened and rewrites the registry; failures are skipped.
std::vector<ProjectEntry> restore_project_entries(store::Store& store, std::vector<ProjectEntry> entries);

// Start-up check: none when store and registry agree; the re-registered
// entries when the store lacked projects or was recreated; AppError::Store
// when the store is busy or cannot be recreated.
Expected<std::optional<std::vector<ProjectEntry>>, AppError> rebuild_store_if_needed();

// Recreates the store from nothing and registers the registry's projects.
Expected<std::vector<ProjectEntry>, AppError> rebuild_store_from_registry();

// The registry document as written: pretty JSON, two-space indent, no
// trailing newline.
std::string registry_json(const std::vector<ProjectEntry>& entries);

// Reads a registry document; none when it is not a valid version-1 registry.
std::optional<std::vector<ProjectEntry>> parse_registry(std::string_view text);

// Equal as paths: repeated and trailing separators and inner "." components
// do not count; nothing else is normalised.
bool same_root(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace tavro::app
