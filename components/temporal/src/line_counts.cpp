#include "line_counts.hpp"

#include <git2.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "commit_reader.hpp"
#include "tavro/base/platform.hpp"

namespace tavro::temporal {
namespace {

// git judges a file binary by a NUL byte among its first 8,000 bytes, and
// treats a file above its big-file threshold (512 MiB by default) as binary
// without reading it.
constexpr std::size_t kBinaryProbeBytes = 8000;
constexpr std::uint64_t kBigFileBytes = std::uint64_t{512} * 1024 * 1024;

constexpr std::int64_t kColumnMax = std::numeric_limits<std::int32_t>::max();

// Below this many entries a commit is counted on the reading thread: thread
// starts and repository opens would cost more than they save.
constexpr std::size_t kBesideFrom = 64;
// Threads sharing one long list (at most one per CPU); reading the Go tree's
// 8,183 loose objects took 0.13 s on 8 threads and 0.09 s on 12 to 16.
constexpr std::size_t kSlices = 16;

using Blobs = std::pair<std::optional<std::string>, std::optional<std::string>>;

// Whether a long list is being counted beside a run. The reading runs up to
// a batch of commits ahead, so a history of long commits would otherwise
// start threads for each of them at once; one at a time goes beside, and the
// others are counted on the reading thread.
std::atomic<bool> counting_beside = false;

void count_slices(const std::filesystem::path& root, const std::vector<Blobs>& blobs, std::vector<LineCounts>& counts,
                  const std::atomic<bool>& stop) {
  platform::parallel_for(kSlices, [&](std::size_t slice) {
    auto own = open_repo(root);
    for (std::size_t i = slice; i < blobs.size() && !stop; i += kSlices) {
      // Without a handle of its own the slice counts 0, as for blobs it
      // could not read.
      if (own) counts[i] = count_changed_lines(*own, blobs[i].first, blobs[i].second);
    }
  });
}

bool is_binary(std::string_view bytes) {
  return bytes.size() > kBigFileBytes ||
         std::memchr(bytes.data(), '\0', std::min(bytes.size(), kBinaryProbeBytes)) != nullptr;
}

// Lines as git's diff sees them: a last line without its newline counts.
std::int64_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  const auto newlines = std::count(text.begin(), text.end(), '\n');
  return newlines + (text.back() == '\n' ? 0 : 1);
}

std::int32_t column_value(std::int64_t count) { return static_cast<std::int32_t>(std::min(count, kColumnMax)); }

struct Sums {
  std::int64_t added = 0;
  std::int64_t deleted = 0;
};

// With no context lines, a hunk's old and new line counts are exactly the
// lines it deletes and adds, so the hunks alone give the totals.
int add_hunk(const git_diff_delta*, const git_diff_hunk* hunk, void* payload) {
  auto* sums = static_cast<Sums*>(payload);
  sums->added += hunk->new_lines;
  sums->deleted += hunk->old_lines;
  return 0;
}

LineCounts diff_texts(std::string_view before, std::string_view after) {
  // Two texts may be compared before any repository was opened in this
  // process, and libgit2 answers nothing until it is set up.
  static const bool library_ready = git_libgit2_init() > 0;
  if (!library_ready) return {};
  git_diff_options options;
  if (git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION) != 0) return {};
  // Both sides were judged text above, by git's rule rather than libgit2's.
  options.flags |= GIT_DIFF_FORCE_TEXT;
  options.context_lines = 0;
  options.interhunk_lines = 0;
  Sums sums;
  // Fails only when memory runs out; the counts then stay 0, as for a blob
  // that cannot be read.
  if (git_diff_buffers(before.data(), before.size(), nullptr, after.data(), after.size(), nullptr, &options, nullptr,
                       nullptr, add_hunk, nullptr, &sums) != 0) {
    return {};
  }
  return LineCounts{column_value(sums.added), column_value(sums.deleted)};
}

using OdbObject = std::unique_ptr<git_odb_object, void (*)(git_odb_object*)>;

// One side of a change as read from the object database.
struct Side {
  OdbObject object{nullptr, git_odb_object_free};
  bool unreadable = false;
  bool too_big = false;

  std::optional<std::string_view> bytes() const {
    if (!object) return std::nullopt;
    return std::string_view(static_cast<const char*>(git_odb_object_data(object.get())),
                            git_odb_object_size(object.get()));
  }
};

Side read_side(Repo& repo, const std::string& id) {
  Side side;
  auto oid = commit_reader::parse_sha(id);
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (!oid || git_odb_read_header(&size, &type, repo.odb.get(), &*oid) != 0 || type != GIT_OBJECT_BLOB) {
    side.unreadable = true;
    return side;
  }
  // Judged from the header, so a huge blob is never read into memory.
  if (size > kBigFileBytes) {
    side.too_big = true;
    return side;
  }
  git_odb_object* raw = nullptr;
  if (git_odb_read(&raw, repo.odb.get(), &*oid) != 0) {
    side.unreadable = true;
    return side;
  }
  side.object.reset(raw);
  return side;
}

}  // namespace

LineCounts count_changed_lines(std::optional<std::string_view> before, std::optional<std::string_view> after) {
  if ((before && is_binary(*before)) || (after && is_binary(*after))) return {};
  if (!before && !after) return {};
  if (!before) return LineCounts{column_value(line_count(*after)), 0};
  if (!after) return LineCounts{0, column_value(line_count(*before))};
  if (*before == *after) return {};
  return diff_texts(*before, *after);
}

LineCounts count_changed_lines(Repo& repo, const std::optional<std::string>& before,
                               const std::optional<std::string>& after) {
  if (before && after && *before == *after) return {};  // a change of mode alone
  Side old_side;
  Side new_side;
  if (before) old_side = read_side(repo, *before);
  if (after) new_side = read_side(repo, *after);
  if (old_side.unreadable || new_side.unreadable || old_side.too_big || new_side.too_big) return {};
  return count_changed_lines(old_side.bytes(), new_side.bytes());
}

PendingLineCounts::PendingLineCounts(Repo& repo, const std::filesystem::path& root,
                                     const std::vector<ChangedEntry>& entries)
    : shared_(std::make_shared<Shared>()) {
  shared_->counts.resize(entries.size());
  if (entries.size() < kBesideFrom) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      shared_->counts[i] = count_changed_lines(repo, entries[i].old_blob_id, entries[i].blob_id);
    }
    return;
  }
  std::vector<Blobs> blobs;
  blobs.reserve(entries.size());
  for (const ChangedEntry& entry : entries) blobs.emplace_back(entry.old_blob_id, entry.blob_id);
  bool idle = false;
  if (!counting_beside.compare_exchange_strong(idle, true)) {
    count_slices(root, blobs, shared_->counts, shared_->stop);
    return;
  }
  work_ = platform::beside([shared = shared_, root, blobs = std::move(blobs)] {
    count_slices(root, blobs, shared->counts, shared->stop);
    counting_beside = false;
  });
}

PendingLineCounts::~PendingLineCounts() {
  if (shared_) shared_->stop = true;
}

LineCounts PendingLineCounts::at(std::size_t index) {
  if (work_.valid()) work_.get();
  return index < shared_->counts.size() ? shared_->counts[index] : LineCounts{};
}

}  // namespace tavro::temporal
