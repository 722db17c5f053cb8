// Registry operations that also touch the store, and the start-up check that
// keeps the store in step with the registry.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "store_lock.hpp"
#include "tavro/app/registry.hpp"

namespace tavro::app {

namespace fs = std::filesystem;

namespace {

std::int64_t now_seconds() {
  // A clock set before 1970 would give a negative count. It is clamped to 0, a value
  // restore_project_entries treats as no opening to record.
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::max<std::int64_t>(s, 0);
}

AppError registry_error(RegistryError e) { return AppError::Registry{std::move(e)}; }

// Entries of the registry order: newest opened first, then by name.
void sort_by_registry_order(std::vector<ProjectEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ProjectEntry& a, const ProjectEntry& b) {
    if (a.last_opened_at != b.last_opened_at) return a.last_opened_at > b.last_opened_at;
    return a.name < b.name;
  });
}

// The caller must hold store_mutex(), as both callers here do. The store is recreated even for an
// empty registry; in that case there is nothing to restore and the registry is not written back.
Expected<std::vector<ProjectEntry>, AppError> rebuild_locked(std::vector<ProjectEntry> entries) {
  auto store = store::Store::rebuild_default();
  if (!store) return unexpected(AppError::from_store(std::move(store).error()));
  if (entries.empty()) return entries;
  return restore_project_entries(*store, std::move(entries));
}

}  // namespace

// The registry is stamped first, so it keeps the new time even if the store step fails. A store
// that does not open, or has no row for this root, still counts as success, while a failed lookup
// or touch is returned as an error.
Expected<void, AppError> touch_project(const fs::path& root) {
  auto written = update_project_registry([&](std::vector<ProjectEntry>& entries) {
    const auto found =
        std::find_if(entries.begin(), entries.end(), [&](const ProjectEntry& e) { return same_root(e.root_path, root); });
    if (found == entries.end()) return false;
    found->last_opened_at = now_seconds();
    // The new time changes where the entry belongs, so the order is restored before the entries
    // are handed back.
    sort_by_registry_order(entries);
    return true;
  });
  if (!written) return unexpected(registry_error(std::move(written).error()));

  std::lock_guard lock(store_mutex());
  auto s = store::Store::open_default();
  if (!s) return {};
  auto id = s->project_id_for(root);
  if (!id) return unexpected(AppError::from_store(std::move(id).error()));
  if (!*id) return {};
  auto touched = s->touch_opened(**id);
  if (!touched) return unexpected(AppError::from_store(std::move(touched).error()));
  return {};
}

// Works in the order of touch_project, registry and then store. When the store deletion fails, the
// error is returned although the entry has already left the registry.
Expected<void, AppError> remove_project(const fs::path& root) {
  auto written = update_project_registry([&](std::vector<ProjectEntry>& entries) {
    const auto before = entries.size();
    // Every entry with this root goes, duplicates included; the size comparison then tells whether
    // anything was removed.
    std::erase_if(entries, [&](const ProjectEntry& e) { return same_root(e.root_path, root); });
    return entries.size() != before;
  });
  if (!written) return unexpected(registry_error(std::move(written).error()));

  std::lock_guard lock(store_mutex());
  auto s = store::Store::open_default();
  if (!s) return {};
  auto id = s->project_id_for(root);
  if (!id) return unexpected(AppError::from_store(std::move(id).error()));
  if (!*id) return {};
  auto deleted = s->delete_project(**id);
  if (!deleted) return unexpected(AppError::from_store(std::move(deleted).error()));
  return {};
}

// Makes sure each project has a row in the store, takes over the id the store gives it, and writes
// the re-sorted list back to the registry. It takes no lock itself, so the caller must hold
// store_mutex().
std::vector<ProjectEntry> restore_project_entries(store::Store& store, std::vector<ProjectEntry> entries) {
  for (auto& e : entries) {
    auto id = store.ensure_project(e.name, e.root_path);
    // One failing project does not stop the others: it stays in the list with the id it already
    // had.
    if (!id) continue;
    e.id = *id;
    if (e.last_opened_at > 0) (void)store.touch_opened(*id);
  }
  sort_by_registry_order(entries);
  (void)write_project_registry(entries);
  return entries;
}

// When the store cannot be opened, the plain registry entries are returned, so the list does not
// depend on the store.
std::vector<ProjectEntry> load_projects() {
  auto entries = load_project_registry();
  if (entries.empty()) return entries;
  std::lock_guard lock(store_mutex());
  auto s = store::Store::open_default();
  if (!s) return entries;
  return restore_project_entries(*s, std::move(entries));
}

Expected<std::vector<ProjectEntry>, AppError> rebuild_store_from_registry() {
  auto entries = load_project_registry();
  std::lock_guard lock(store_mutex());
  return rebuild_locked(std::move(entries));
}

// An empty optional means nothing was restored; a list means the store was filled or recreated
// from the registry, and carries the resulting entries.
Expected<std::optional<std::vector<ProjectEntry>>, AppError> rebuild_store_if_needed() {
  using Result = std::optional<std::vector<ProjectEntry>>;
  auto entries = load_project_registry();
  bool file_missing = false;
  if (auto path = store::Store::default_path()) {
    struct stat info {};
    // Checked before open_default below, because a file created by that open would hide that it
    // had been missing.
    file_missing = ::stat(path->c_str(), &info) != 0;
  }

  std::lock_guard lock(store_mutex());
  std::vector<store::ProjectRow> rows;
  {
    // The inner block ends this handle's life before rebuild_locked recreates the store.
    auto s = store::Store::open_default();
    if (!s) {
      // A busy store is in use by another holder, not damaged, so it is reported and never
      // rebuilt.
      if (s.error().is_database_busy()) return unexpected(AppError::from_store(std::move(s).error()));
    } else if (auto listed = s->list_projects()) {
      rows = std::move(*listed);
      if (entries.empty()) return Result();
      // With A and B in the registry and only A in the store, B is absent, and all entries are
      // restored, not just B.
      const bool absent = std::any_of(entries.begin(), entries.end(), [&](const ProjectEntry& e) {
        return std::none_of(rows.begin(), rows.end(),
                            [&](const store::ProjectRow& r) { return same_root(fs::path(r.root_path), e.root_path); });
      });
      if (!file_missing && !rows.empty() && !absent) return Result();
      return Result(restore_project_entries(*s, std::move(entries)));
    } else if (listed.error().is_database_busy()) {
      return unexpected(AppError::from_store(std::move(listed).error()));
    }
  }
  // The store did not open or list for a reason other than a holder: it is
  // derived data, recreated from the registry.
  auto rebuilt = rebuild_locked(std::move(entries));
  if (!rebuilt) return unexpected(std::move(rebuilt).error());
  return Result(std::move(*rebuilt));
}

}  // namespace tavro::app
