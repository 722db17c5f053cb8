/*
 * Walks a tree with an explicit stack of directory iterators, one for each folder between the root
 * and the current entry. Each turn takes one entry from the top iterator and asks the filter about
 * it, then either pushes an iterator for a folder or hands over a regular file. Links and other
 * types are passed to the filter but go no further.
 */
#include "tavro/fs/walk.hpp"

#include <system_error>
#include <vector>

namespace tavro::fs {

namespace stdfs = std::filesystem;

void walk_depth_first(const stdfs::path& root, const std::function<bool(const WalkEntry&)>& skip,
                      const std::function<bool(const WalkEntry&)>& on_file) {
  std::error_code ec;
  const stdfs::file_status root_status = stdfs::symlink_status(root, ec);
  if (ec) return;
  if (stdfs::is_regular_file(root_status)) {
    on_file(WalkEntry{root, stdfs::file_type::regular});
    return;
  }
  if (!stdfs::is_directory(root_status)) return;

  std::vector<stdfs::directory_iterator> stack;
  stdfs::directory_iterator first(root, stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  stack.push_back(std::move(first));
  while (!stack.empty()) {
    stdfs::directory_iterator& it = stack.back();
    if (it == stdfs::directory_iterator()) {
      stack.pop_back();
      continue;
    }
    // The entry is copied and the iterator advanced before anything is pushed. A push may move the
    // stack's elements and leave `it` dangling, and this folder must later resume after the entry.
    const stdfs::directory_entry entry = *it;
    it.increment(ec);
    if (ec) {
      // The listing broke off: treat the folder as finished.
      it = stdfs::directory_iterator();
      ec.clear();
    }
    std::error_code status_ec;
    const stdfs::file_status status = entry.symlink_status(status_ec);
    if (status_ec) continue;
    const WalkEntry walked{entry.path(), status.type()};
    if (skip(walked)) continue;
    if (walked.type == stdfs::file_type::directory) {
      stdfs::directory_iterator child(walked.path, stdfs::directory_options::skip_permission_denied, ec);
      if (ec) {
        ec.clear();
        continue;
      }
      stack.push_back(std::move(child));
    } else if (walked.type == stdfs::file_type::regular) {
      if (!on_file(walked)) return;
    }
  }
}

}  // namespace tavro::fs
