#pragma once
// Every answer names stored files relative to the project's root, whatever
// form the index kept: the one rule of fs::project_relative_path, applied to
// the records a command prints just before it prints them.

#include <string>
#include <string_view>

#include "tavro/fs/project_path.hpp"
#include "tavro/query/diff.hpp"
#include "tavro/query/types.hpp"
#include "tavro/store/db.hpp"

namespace tavro::cli {

struct ShownPaths {
  std::string root;  // empty when the project's root could not be read: paths stay as stored
  std::string operator()(std::string_view stored) const { return fs::project_relative_path(root, stored); }
};

inline ShownPaths shown_paths(store::Store& store, std::int64_t project_id) {
  auto root = store.project_root(project_id);
  return ShownPaths{root && *root ? std::move(**root) : std::string()};
}

inline void show_paths(::tavro::query::UsageList& list, const ShownPaths& shown) {
  for (::tavro::query::UsageRow& row : list.rows) {
    row.file = shown(row.file);
    for (::tavro::query::CallSite& site : row.sites) site.file = shown(site.file);
  }
}

inline void show_paths(::tavro::query::ImpactRow& impact, const ShownPaths& shown) {
  show_paths(impact.direct_callers, shown);
  for (std::string& file : impact.generated_files_hit) file = shown(file);
}

inline void show_paths(::tavro::query::diff::DiffReview& review, const ShownPaths& shown) {
  for (::tavro::query::diff::DiffFileImpact& file : review.files) file.indexed_path = shown(file.indexed_path);
  for (::tavro::query::diff::DiffSymbolImpact& symbol : review.symbols) {
    symbol.file = shown(symbol.file);
    show_paths(symbol.impact, shown);
  }
}

}  // namespace tavro::cli
