/*
 * Unpacks a zip holding a single *.app folder into a freshly made private folder.
 * unpack_bundle_archive() clears the destination, opens the archive and hands over to
 * unpack_entries(), which checks each entry's name, type and mode before creating it relative to
 * an open folder descriptor. Symbolic links are checked one by one as they are created and again
 * as a set once all entries are in place. Inner steps report a Refusal; the outer function turns
 * it into an Io error and removes what was unpacked so far.
 */
#include "unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "libraries.hpp"
#include "private_dir.hpp"

namespace tavro::update {
namespace {

constexpr std::size_t kMaxEntries = 100'000;
// Measured on the bytes that come out of the reader, not on sizes the archive states.
constexpr std::uint64_t kMaxUnpackedBytes = 4ULL * 1024 * 1024 * 1024;

// Why the archive was not unpacked; it becomes the reason of an Io error.
struct Refusal {
  std::string reason;
  std::string display() const { return reason; }
};

// Owns a file descriptor and closes it on destruction; -1 means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // Swapping leaves the old descriptor in `other`, so `current = Fd(next)` closes the previous
  // folder when the temporary dies.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads errno, so call it before anything else can change that.
std::string errno_text(std::string_view what, std::string_view name) {
  return std::string(what) + " " + std::string(name) + ": " + std::strerror(errno);
}

// The entry's name as components; empty and "." components are dropped.
Expected<std::vector<std::string>, Refusal> split_entry_name(const char* raw) {
  if (raw == nullptr || raw[0] == '\0') return unexpected(Refusal{"an entry without a name"});
  const std::string_view name(raw);
  if (name.front() == '/') return unexpected(Refusal{"absolute entry name " + std::string(name)});
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` gives the part after the last slash its turn, even when it is empty. "X.app/./a/" yields
  // "X.app" and "a".
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (part == "..") return unexpected(Refusal{"entry name with \"..\": " + std::string(name)});
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  // Names such as "./" pass the first check but leave no component. Callers rely on at least one,
  // as they use front() and back().
  if (parts.empty()) return unexpected(Refusal{"an entry without a name"});
  return parts;
}

// A link target must be relative and, read from the link's own folder, stay
// inside the bundle. `depth` is how many folders below the bundle the link lies.
bool link_stays_inside(std::string_view target, std::size_t depth) {
  if (target.empty() || target.front() == '/') return false;
  // Signed, so that climbing out shows as a negative level. For X.app/Contents/link the depth is
  // 1: "../a" goes to 0 and back to 1 and passes, while "../../a" reaches -1 and is refused.
  auto level = static_cast<std::int64_t>(depth);
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    const std::string_view part = target.substr(start, slash - start);
    if (part == "..") {
      if (--level < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++level;
    }
    start = slash + 1;
  }
  return true;
}

// A symbolic link of the archive: where it lies and what it names.
struct PlacedLink {
  std::vector<std::string> parts;  // the link's own path, bundle first
  std::string target;
};

// Whether every link, followed as the system would once all of them are in
// place (a link reached on the way is replaced by what it names), ends inside
// the bundle. Each link alone staying inside proves nothing: `l2 -> .` and
// `l1 -> l2/../..` both do, yet l1 names the bundle's parent. A chain that
// does not end within a bounded number of steps is refused too.
Expected<void, Refusal> links_resolve_inside(const std::vector<PlacedLink>& links) {
  // Ends loops such as `l -> l`, which would put the same component back forever. Two links allow
  // 120 steps.
  const std::size_t step_limit = 40 * (links.size() + 1);
  auto link_at = [&](const std::vector<std::string>& path) -> const PlacedLink* {
    for (const PlacedLink& link : links) {
      if (link.parts == path) return &link;
    }
    return nullptr;
  };
  for (const PlacedLink& start : links) {
    // The walk starts in the link's own folder. A link has at least two components, as
    // unpack_entries() refuses a top-level entry that isn't a folder, so `at` begins with at least
    // the bundle.
    std::vector<std::string> at(start.parts.begin(), start.parts.end() - 1);
    // Components still to walk, the next one last.
    std::vector<std::string> pending;
    auto push_target = [&pending](std::string_view target) {
      std::vector<std::string> parts;
      std::size_t from = 0;
      while (from <= target.size()) {
        std::size_t slash = target.find('/', from);
        if (slash == std::string_view::npos) slash = target.size();
        const std::string_view part = target.substr(from, slash - from);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        from = slash + 1;
      }
      // Added in reverse, so the target's first component ends up at the back and is walked next,
      // ahead of what was already pending.
      pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push_target(start.target);
    std::size_t steps = 0;
    while (!pending.empty()) {
      if (++steps > step_limit) return unexpected(Refusal{"symbolic links that never resolve: " + start.parts.back()});
      std::string part = std::move(pending.back());
      pending.pop_back();
      if (part == "..") {
        // `at` holds at least the bundle here, so being empty afterwards means the walk left it.
        // For `l1 -> l2/../..` with `l2 -> .`, both in the bundle's top folder, l2 adds nothing,
        // the first ".." removes the bundle and the link is refused.
        at.pop_back();
        if (at.empty()) return unexpected(Refusal{"symbolic link leaving the bundle: " + start.parts.back()});
        continue;
      }
      at.push_back(std::move(part));
      if (const PlacedLink* through = link_at(at)) {
        if (through->target.empty() || through->target.front() == '/') {
          return unexpected(Refusal{"symbolic link leaving the bundle: " + start.parts.back()});
        }
        // The link's own name gives way to its target, which is read from the folder holding the
        // link.
        at.pop_back();
        push_target(through->target);
      }
    }
  }
  return {};
}

// Opens (creating when missing) each folder of `parts` below `root`, never
// following a symbolic link.
Expected<Fd, Refusal> open_parent(int root, const std::vector<std::string>& parts) {
  // Works on a duplicate, so the caller's root descriptor stays open.
  Fd current(::dup(root));
  // Stops before the last component, which is the entry itself and is created by the caller.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // O_NOFOLLOW covers just the last component of a path, so the folders are entered one at a
    // time instead of opening a joined path.
    int next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return unexpected(Refusal{errno_text("cannot create", parts[i])});
      }
      next = ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return unexpected(Refusal{errno_text("cannot enter", parts[i])});
    current = Fd(next);
  }
  return current;
}

// Copies the current entry's data into a new file in `parent`. `unpacked` is the running total for
// the whole archive, not for this file. On an error the partial file stays until
// unpack_bundle_archive() removes the folder.
Expected<void, Refusal> write_file(const ArchiveLibrary& lib, archive* reader, int parent, const std::string& name,
                                   mode_t mode, std::uint64_t& unpacked) {
  // O_EXCL makes a second entry of the same name fail instead of overwriting the first. The final
  // mode is set after the data is complete.
  Fd out(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return unexpected(Refusal{errno_text("cannot create", name)});
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  while (true) {
    const int rc = lib.read_data_block(reader, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return unexpected(Refusal{std::string("damaged archive: ") + lib.error_string(reader)});
    // `unpacked` never passes the limit, so the subtraction can't wrap, whereas adding `size`
    // first could.
    if (size > kMaxUnpackedBytes - unpacked) return unexpected(Refusal{"more than 4 GiB unpacked"});
    unpacked += size;
    // Blocks carry their own offset; a gap between two of them becomes a hole that reads as zeros.
    if (::lseek(out.get(), offset, SEEK_SET) < 0) return unexpected(Refusal{errno_text("cannot write", name)});
    const char* bytes = static_cast<const char*>(block);
    for (std::size_t done = 0; done < size;) {
      // write() may take fewer bytes than asked, so the loop goes on from `done`; an interrupted
      // call is repeated.
      const ssize_t n = ::write(out.get(), bytes + done, size - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(Refusal{errno_text("cannot write", name)});
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // Unlike the mode given to openat(), this one isn't reduced by the umask.
  if (::fchmod(out.get(), mode) != 0) return unexpected(Refusal{errno_text("cannot set the mode of", name)});
  return {};
}

// Reads the entries in archive order. The first one names the bundle, and the others must lie in
// the same top folder.
Expected<void, Refusal> unpack_entries(const ArchiveLibrary& lib, archive* reader, int root) {
  std::string bundle;
  std::size_t entries = 0;
  std::uint64_t unpacked = 0;
  std::vector<PlacedLink> links;
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = lib.read_next_header(reader, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return unexpected(Refusal{std::string("damaged archive: ") + lib.error_string(reader)});
    if (++entries > kMaxEntries) return unexpected(Refusal{"more than 100,000 entries"});

    auto parts = split_entry_name(lib.entry_pathname(entry));
    if (!parts) return unexpected(std::move(parts).error());
    const std::string& top = parts->front();
    if (bundle.empty()) {
      // The length check refuses a folder called just ".app".
      if (top.size() <= 4 || !top.ends_with(".app")) return unexpected(Refusal{"entry outside a *.app folder: " + top});
      bundle = top;
    } else if (top != bundle) {
      return unexpected(Refusal{"a second top-level entry: " + top});
    }
    if (lib.entry_hardlink(entry) != nullptr) return unexpected(Refusal{"hard link " + top});

    const mode_t type = lib.entry_filetype(entry);
    // Drops the set-user-ID, set-group-ID and sticky bits as well as write permission for group
    // and others: 04777 becomes 0755 and 0666 becomes 0644.
    const auto perm = static_cast<mode_t>(lib.entry_perm(entry) & 0755);
    // This also keeps `parts->size() - 2` below from wrapping, since a link then has at least two
    // components.
    if (parts->size() == 1 && type != AE_IFDIR) return unexpected(Refusal{"the bundle is not a folder"});
    auto parent = open_parent(root, *parts);
    if (!parent) return unexpected(std::move(parent).error());
    const std::string& leaf = parts->back();

    if (type == AE_IFDIR) {
      // The owner keeps full access, or later entries couldn't be created inside: a stored 0555
      // becomes 0755. The folder may exist already, because open_parent() made it for an earlier
      // entry; it then keeps the mode it has.
      if (::mkdirat(parent->get(), leaf.c_str(), perm | 0700) != 0) {
        struct stat st {};
        if (errno != EEXIST || ::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode)) {
          return unexpected(Refusal{errno_text("cannot create", leaf)});
        }
      }
    } else if (type == AE_IFREG) {
      TAVRO_TRY(write_file(lib, reader, parent->get(), leaf, perm | 0600, unpacked));
    } else if (type == AE_IFLNK) {
      const char* target = lib.entry_symlink(entry);
      if (target == nullptr || !link_stays_inside(target, parts->size() - 2)) {
        return unexpected(Refusal{"symbolic link leaving the bundle: " + leaf});
      }
      if (::symlinkat(target, parent->get(), leaf.c_str()) != 0) {
        return unexpected(Refusal{errno_text("cannot create", leaf)});
      }
      // Remembered for the check at the end, because a later link can change where this one leads.
      links.push_back(PlacedLink{*parts, target});
    } else {
      return unexpected(Refusal{"special file " + leaf});
    }
  }
  if (bundle.empty()) return unexpected(Refusal{"no bundle in the archive"});
  return links_resolve_inside(links);
}

}  // namespace

Expected<void, Error> unpack_bundle_archive(const std::filesystem::path& archive_path,
                                            const std::filesystem::path& into) {
  std::error_code ec;
  // Leftovers have to go first, since files and links are created only where nothing of that name
  // exists.
  std::filesystem::remove_all(into, ec);
  if (ec) return unexpected(Error::io(into, ec));
  TAVRO_TRY(ensure_private_dir(into));

  auto loaded = archive_library();
  if (!loaded) return unexpected(Error(Error::Io{archive_path, {}, std::move(loaded).error().text}));
  const ArchiveLibrary& lib = **loaded;
  archive* reader = lib.read_new();
  if (reader == nullptr) return unexpected(Error(Error::Io{archive_path, {}, "cannot start the unpacker"}));
  lib.read_support_format_zip(reader);
  // Holds the outcome instead of returning early, so the reader is freed on success and on failure
  // alike.
  Expected<void, Refusal> result;
  if (lib.read_open_filename(reader, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    result = unexpected(Refusal{std::string("cannot open: ") + lib.error_string(reader)});
  } else {
    Fd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) {
      result = unexpected(Refusal{errno_text("cannot open", into.string())});
    } else {
      result = unpack_entries(lib, reader, root.get());
    }
  }
  lib.read_free(reader);
  if (!result) {
    // A failure of this cleanup is ignored, so the caller sees why the archive was refused.
    std::filesystem::remove_all(into, ec);
    return unexpected(Error(Error::Io{archive_path, {}, std::move(result).error().reason}));
  }
  return {};
}

}  // namespace tavro::update
