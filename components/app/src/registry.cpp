/*
 * Keeps the list of known projects in a JSON file under TAVRO_HOME or HOME, and renders registry
 * and application errors as text. An update takes the RegistryLock, loads and parses the file,
 * edits the entries, sets an unreadable file aside, then writes a temporary file and renames it
 * over the registry. Plain loading takes no lock, because the rename shows a reader either the old
 * file or the new one. Nothing is cached between calls: the file on disk is the shared state.
 */
#include "tavro/app/registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "tavro/base/json.hpp"
#include "tavro/base/platform.hpp"

namespace tavro::app {

namespace fs = std::filesystem;

std::string RegistryError::Io::display() const { return "io: " + message; }
std::string RegistryError::MissingHome::display() const { return "neither TAVRO_HOME nor HOME is set"; }
std::string RegistryError::Json::display() const { return "json: " + message; }

// Prefixes nest: a missing home reads "project registry: neither TAVRO_HOME nor HOME is set".
std::string AppError::Registry::display() const { return "project registry: " + error.display(); }
std::string AppError::Store::display() const { return "store: " + error.display(); }
std::string AppError::Query::display() const { return "query: " + message; }
std::string AppError::SymbolNotFound::display() const { return "symbol not found: " + name; }

AppError AppError::from_store(store::StoreError e) { return Store{std::move(e)}; }

AppError AppError::query(std::string engine_error) { return Query{std::move(engine_error)}; }

namespace {

// Appends the UTF-8 text of the bytes, with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    // These bound the second byte only. The narrower ranges below refuse overlong forms (after E0
    // and F0), surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    // len stays 0 for a byte that cannot start a sequence, such as 0x80 or 0xFF. Otherwise valid
    // counts the bytes that fit, stopping at the first bad one or at the end of the input.
    std::size_t valid = len == 0 ? 0 : 1;
    for (std::size_t k = 1; k < len && i + k < bytes.size(); ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
      ++valid;
    }
    if (len != 0 && valid == len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips just the bytes that fitted, so the byte that broke the sequence is read afresh: E2
      // 82 41 gives one U+FFFD and then "A". The minimum of 1 keeps the loop moving past a byte
      // that cannot start a sequence.
      i += std::max<std::size_t>(valid, 1);
    }
  }
  return out;
}

// Splits a path so that spelling differences vanish: "/a//b/./" gives "/", "a", "b". A "." is kept
// only as the first part, and ".." is not resolved. The views point into text, which must outlive
// them.
std::vector<std::string_view> root_components(const std::string& text) {
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  if (!rest.empty() && rest.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  while (start <= rest.size()) {
    // Without a further slash, find returns npos and the end is clamped to the size. start then
    // becomes size + 1, which ends the loop.
    const std::size_t end = std::min(rest.find('/', start), rest.size());
    const std::string_view part = rest.substr(start, end - start);
    const bool leading = parts.empty();
    if (!part.empty() && (part != "." || leading)) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Most recently opened first, then by name. Entries never opened have time 0 and so come after
// those with a positive time.
void sort_entries(std::vector<ProjectEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ProjectEntry& a, const ProjectEntry& b) {
    if (a.last_opened_at != b.last_opened_at) return a.last_opened_at > b.last_opened_at;
    return a.name < b.name;
  });
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// An exclusive flock on "projects.json.lock" beside the registry, held for
// the life of the object. Locking is best effort: without the lock file the
// atomic rename still keeps the registry readable.
class RegistryLock {
 public:
  explicit RegistryLock(const fs::path& registry) {
    // The lock needs a file of its own: each write replaces the registry by rename, so a lock on
    // the registry would stay with the old file and not stop the next writer.
    fs::path lock_path = registry;
    lock_path += ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    // A signal can interrupt the wait, so EINTR tries again. Another error leaves the loop without
    // the lock.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~RegistryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
  }
  // A copy would close the same descriptor twice and release the lock early.
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

 private:
  int fd_ = -1;
};

// The temporary file lies beside the target, so the rename stays within one folder. Its name
// differs between processes but not between threads of one process, so callers need the registry
// lock here.
Expected<void, RegistryError> write_file_atomically(const fs::path& target, const std::string& text) {
  fs::path temp = target;
  temp += ".tmp." + std::to_string(platform::current_pid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected(RegistryError::Io{errno_text(errno)});
  std::size_t written = 0;
  while (written < text.size()) {
    // write may accept only part of the text, so the loop goes on from the count written so far.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, because close and unlink may overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return unexpected(RegistryError::Io{errno_text(err)});
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return unexpected(RegistryError::Io{errno_text(err)});
  }
  // The text has been flushed by now, so the registry's name is not moved to contents still
  // waiting to reach the disk.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return unexpected(RegistryError::Io{errno_text(err)});
  }
  return {};
}

// Removes the temporary files of writers that were killed before their
// rename ("projects.json.tmp.<pid>" whose process is gone); without this they
// stay forever. Called with the registry lock held, so no live writer of
// this kind is between creating its file and renaming it, and a file whose
// process still runs is left to it whatever the lock says.
void remove_stale_temporaries(const fs::path& target) {
  const std::string prefix = target.filename().string() + ".tmp.";
  // A bare file name has no parent, so the current folder is searched.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    std::int64_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The whole suffix must be a positive number: "projects.json.tmp.12x" is left alone because
    // parsing stops at the "x".
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) continue;
    if (pid == platform::current_pid()) continue;
    // Only a definite answer that the process is gone allows removal; on another probe result the
    // file stays.
    if (platform::probe_process(pid) != platform::ProcessProbe::NoSuchProcess) continue;
    ::unlink(entry.path().c_str());
  }
}

// The caller must hold the RegistryLock. The folder is created first, since both the cleanup and
// the temporary file need it.
Expected<void, RegistryError> write_unlocked(const fs::path& path, const std::vector<ProjectEntry>& entries) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return unexpected(RegistryError::Io{ec.message()});
  }
  remove_stale_temporaries(path);
  return write_file_atomically(path, registry_json(entries));
}

// The registry's entries; `damaged` tells whether a file is there that holds
// something but could not be read.
std::vector<ProjectEntry> load_from(const fs::path& path, bool* damaged = nullptr) {
  if (damaged != nullptr) *damaged = false;
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is missing still counts as
  // present.
  const bool present = fs::exists(fs::symlink_status(path, ec)) && !ec;
  const auto unreadable = [&] {
    // An empty file has nothing worth keeping, so it is not damaged. If the size cannot be read,
    // file_size returns its largest value, and a present file then counts as damaged.
    if (damaged != nullptr) *damaged = present && fs::file_size(path, ec) != 0;
    return std::vector<ProjectEntry>{};
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return unreadable();
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return unreadable();
  auto entries = parse_registry(text.str());
  return entries ? std::move(*entries) : unreadable();
}

// Moves a registry that could not be read aside, to
// "projects.json.bad-<unix seconds>" (private to the user), so that replacing
// it loses none of the projects it may still hold.
Expected<void, RegistryError> keep_damaged(const fs::path& path) {
  // The link gives the same file a second name and leaves the first in place, so the registry
  // never disappears before the later rename replaces it.
  const std::string stem = path.string() + ".bad-" + std::to_string(platform::unix_seconds());
  for (int attempt = 0;; ++attempt) {
    // Copies made within one second get a suffix: ".bad-100" is followed by ".bad-100.1", then
    // ".bad-100.2".
    const fs::path kept = attempt == 0 ? fs::path(stem) : fs::path(stem + "." + std::to_string(attempt));
    // A hard link never replaces an earlier copy.
    if (::link(path.c_str(), kept.c_str()) == 0) {
      ::chmod(kept.c_str(), 0600);
      spdlog::warn("project registry could not be read; kept it as {} and wrote a new one", kept.string());
      return {};
    }
    // Only a name already in use is worth another attempt, and the loop gives up after suffix 100.
    // Callers then stop before writing, so the unreadable registry is not replaced.
    if (errno != EEXIST || attempt >= 100) {
      return unexpected(RegistryError::Io{"could not keep the unreadable registry: " + errno_text(errno)});
    }
  }
}

// ok is only ever cleared, so one flag can cover several fields of a row. null means no value and
// leaves ok as it was.
std::optional<std::int64_t> optional_i64(const nlohmann::json& value, bool& ok) {
  if (value.is_null()) return std::nullopt;
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // The parser stores non-negative numbers as unsigned, so 9223372036854775808 arrives here, one
    // above the int64 maximum. The value returned after clearing ok must not be used.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) ok = false;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  ok = false;
  return std::nullopt;
}

}  // namespace

// Compares the spelling only, without touching the disk: "/a/b/" equals "/a//b", but a symbolic
// link and its target differ.
bool same_root(const fs::path& a, const fs::path& b) {
  return root_components(a.native()) == root_components(b.native());
}

std::optional<fs::path> project_registry_path() {
  // A TAVRO_HOME that is not valid UTF-8 changes under utf8_lossy, fails the comparison and falls
  // through to HOME.
  if (const auto home = platform::env("TAVRO_HOME"); home.set && utf8_lossy(home.value) == home.value) {
    return fs::path(home.value) / "projects.json";
  }
  if (const auto home = platform::env("HOME"); home.set) {
    return fs::path(home.value) / ".tavro" / "projects.json";
  }
  return std::nullopt;
}

// An id that is not positive is left out, and such a time becomes null. parse_registry reads a
// null time back as 0.
std::string registry_json(const std::vector<ProjectEntry>& entries) {
  std::ostringstream out;
  json::Writer writer(out, json::Layout::Pretty);
  writer.begin_object().member("version", 1u).key("projects").begin_array();
  for (const auto& entry : entries) {
    writer.begin_object();
    if (entry.id > 0) writer.member("id", entry.id);
    writer.member("name", entry.name).member("root_path", utf8_lossy(entry.root_path.native()));
    writer.key("last_opened_at");
    if (entry.last_opened_at > 0) {
      writer.integer(entry.last_opened_at);
    } else {
      writer.null();
    }
    writer.end_object();
  }
  writer.end_array().end_object();
  return out.str();
}

// One malformed row or number refuses the whole text, so load_from can report the file as damaged
// instead of silently losing that project.
std::optional<std::vector<ProjectEntry>> parse_registry(std::string_view text) {
  // A repeated key is damage to the registry, not a value to pick from.
  const auto parsed = json::parse_unique_keys(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;

  const auto version = doc.find("version");
  const auto projects = doc.find("projects");
  if (version == doc.end() || projects == doc.end()) return std::nullopt;
  if (!version->is_number_unsigned() || version->get<std::uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
  if (!projects->is_array()) return std::nullopt;

  std::vector<ProjectEntry> entries;
  for (const auto& row : *projects) {
    if (!row.is_object()) return std::nullopt;
    const auto name = row.find("name");
    const auto root = row.find("root_path");
    if (name == row.end() || root == row.end() || !name->is_string() || !root->is_string()) return std::nullopt;
    bool ok = true;
    ProjectEntry entry;
    entry.name = name->get<std::string>();
    entry.root_path = root->get<std::string>();
    if (const auto id = row.find("id"); id != row.end()) entry.id = optional_i64(*id, ok).value_or(0);
    if (const auto at = row.find("last_opened_at"); at != row.end()) {
      entry.last_opened_at = optional_i64(*at, ok).value_or(0);
    }
    if (!ok) return std::nullopt;
    // A row with an empty root is dropped without refusing the others.
    if (!entry.root_path.empty()) entries.push_back(std::move(entry));
  }
  if (version->get<std::uint64_t>() != 1) return std::vector<ProjectEntry>{};
  sort_entries(entries);
  return entries;
}

// Returns an empty list also when no home is set or the file cannot be read, so a caller cannot
// tell these cases apart.
std::vector<ProjectEntry> load_project_registry() {
  const auto path = project_registry_path();
  return path ? load_from(*path) : std::vector<ProjectEntry>{};
}

// Replaces the whole list without reading the old one. To change part of it, use
// update_project_registry, which loads and writes under one lock.
Expected<void, RegistryError> write_project_registry(const std::vector<ProjectEntry>& entries) {
  const auto path = project_registry_path();
  if (!path) return unexpected(RegistryError::MissingHome{});
  std::error_code ec;
  // The folder must exist before the lock file can be opened. An error is not reported here
  // because write_unlocked creates the folder again and returns the failure.
  if (path->has_parent_path()) fs::create_directories(path->parent_path(), ec);
  RegistryLock lock(*path);
  return write_unlocked(*path, entries);
}

// Returns the sorted list as written, so the caller need not load it again.
Expected<std::vector<ProjectEntry>, RegistryError> upsert_project_in_registry(const ProjectEntry& entry) {
  const auto path = project_registry_path();
  if (!path) return unexpected(RegistryError::MissingHome{});
  std::error_code ec;
  if (path->has_parent_path()) {
    fs::create_directories(path->parent_path(), ec);
    if (ec) return unexpected(RegistryError::Io{ec.message()});
  }
  // Held from the load to the write; otherwise two processes could load the same list and the
  // later write would drop the other's project.
  RegistryLock lock(*path);
  bool damaged = false;
  auto entries = load_from(*path, &damaged);
  // Must come before the write, whose rename would replace the unreadable file.
  if (damaged) TAVRO_TRY(keep_damaged(*path));
  const auto found = std::find_if(entries.begin(), entries.end(),
                                  [&](const ProjectEntry& e) { return same_root(e.root_path, entry.root_path); });
  if (found != entries.end()) {
    // The name is always replaced, but an id or time of 0 means unknown and keeps the stored one:
    // id 7 stays 7 when the entry brings 0.
    found->name = entry.name;
    if (entry.id > 0) found->id = entry.id;
    if (entry.last_opened_at > 0) found->last_opened_at = entry.last_opened_at;
  } else {
    entries.push_back(ProjectEntry{entry.name, entry.root_path, std::max<std::int64_t>(entry.id, 0),
                                   std::max<std::int64_t>(entry.last_opened_at, 0)});
  }
  sort_entries(entries);
  TAVRO_TRY(write_unlocked(*path, entries));
  return entries;
}

// Runs change on the loaded entries with the registry lock held. It must not call a function here
// that writes the registry: that would open the lock file again and wait for this call's own lock.
Expected<void, RegistryError> update_project_registry(
    const std::function<bool(std::vector<ProjectEntry>&)>& change) {
  const auto path = project_registry_path();
  if (!path) return unexpected(RegistryError::MissingHome{});
  std::error_code ec;
  if (path->has_parent_path()) {
    fs::create_directories(path->parent_path(), ec);
    if (ec) return unexpected(RegistryError::Io{ec.message()});
  }
  RegistryLock lock(*path);
  bool damaged = false;
  auto entries = load_from(*path, &damaged);
  // Returning false leaves the disk as it is, even when the registry is damaged and change was
  // given an empty list.
  if (!change(entries)) return {};
  if (damaged) TAVRO_TRY(keep_damaged(*path));
  // The entries are written in the order change left them; loading sorts them again.
  return write_unlocked(*path, entries);
}

// Discards the updated list and wraps a failure as AppError::Registry, for callers that need only
// the outcome.
Expected<void, AppError> record_project(const ProjectEntry& entry) {
  auto result = upsert_project_in_registry(entry);
  if (!result) return unexpected(AppError::Registry{std::move(result).error()});
  return {};
}

}  // namespace tavro::app
