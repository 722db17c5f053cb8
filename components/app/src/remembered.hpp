#pragma once
// What the library keeps between calls of this process, so that the views of
// one click (text, heat, call markers) read a file's stored bytes once and the
// project's root and branch are not looked up again on every call. Nothing of
// the database stays open: entries are plain values, and each holds only for
// the state of the store file in which it was read. Any write through the
// engine changes the file or its log, and a rebuilt store is another file, so
// every entry is dropped as soon as the file is not exactly as it was.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavro/store/db.hpp"

namespace tavro::app {

// The stored bytes of a content hash read earlier from this store as it is
// now; null when not kept.
std::shared_ptr<const std::string> remembered_content(const store::Store& s, std::string_view content_hash);
// Keeps the bytes while the store stays unchanged; the oldest entries go when
// the kept bytes pass a fixed bound.
void remember_content(const store::Store& s, std::string_view content_hash, std::shared_ptr<const std::string> bytes);

// A project's root path and current branch as read earlier from this store as
// it is now; none when not kept (a kept value may itself be none).
std::optional<std::optional<std::string>> remembered_root(const store::Store& s, std::int64_t project_id);
void remember_root(const store::Store& s, std::int64_t project_id, std::optional<std::string> root);
std::optional<std::optional<std::int64_t>> remembered_branch(const store::Store& s, std::int64_t project_id);
void remember_branch(const store::Store& s, std::int64_t project_id, std::optional<std::int64_t> branch);

}  // namespace tavro::app
