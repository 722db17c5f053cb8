#include "tavro/indexer/native_indexer.hpp"

#include <array>
#include <limits>
#include <system_error>

#include "tavro/fs/text.hpp"
#include "tavro/fs/walk.hpp"
#include "tavro/indexer/symbols.hpp"

namespace tavro::indexer {
namespace {

namespace stdfs = std::filesystem;

constexpr std::array<std::string_view, 14> kSkippedDirNames = {
    ".git",   ".idea",    ".venv",  "__pycache__", ".tavro",    ".codex",   ".claude",
    ".vscode", "dist",    "build",  "target",      "vendor",    "worktrees", "node_modules"};

void add_saturating(std::uint32_t& counter, std::uint32_t amount) {
  counter = amount > std::numeric_limits<std::uint32_t>::max() - counter
                ? std::numeric_limits<std::uint32_t>::max()
                : counter + amount;
}

std::uint32_t saturate(std::size_t value) {
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::vector<std::string> path_components(const stdfs::path& relative_path) {
  std::vector<std::string> parts;
  for (const stdfs::path& part : relative_path) {
    if (part.empty() || part == "." || part == ".." || part == "/") continue;
    parts.push_back(fs::path_text(part));
  }
  return parts;
}

bool components_contain(const std::vector<std::string>& components,
                        const std::vector<std::string_view>& needle) {
  if (needle.empty() || needle.size() > components.size()) return false;
  for (std::size_t start = 0; start + needle.size() <= components.size(); ++start) {
    bool all = true;
    for (std::size_t i = 0; i < needle.size() && all; ++i) all = components[start + i] == needle[i];
    if (all) return true;
  }
  return false;
}

bool matches_any_pattern(const std::vector<std::string>& components,
                         const std::vector<std::vector<std::string_view>>& patterns) {
  for (const auto& pattern : patterns) {
    if (components_contain(components, pattern)) return true;
  }
  return false;
}

// Scans one root depth-first, each directory's entries in the order the file
// system lists them, a directory's contents right after the directory.
void scan_root(const IndexerConfig& config, const stdfs::path& root,
               const std::vector<std::vector<std::string_view>>& patterns,
               std::vector<protocol::ScannedFile>& out) {
  const std::string_view language = language_name(config.language);
  const auto consider_file = [&](const stdfs::path& path, const stdfs::path& relative) {
    if (!matches_path(config.language, path)) return;
    if (!config.include_tests && is_test_source_path(relative)) return;
    out.push_back({fs::path_text(path), std::string(language), std::nullopt});
  };

  fs::walk_depth_first(
      root,
      [&](const fs::WalkEntry& entry) {
        if (matches_any_pattern(path_components(entry.path.lexically_relative(root)), patterns)) return true;
        return entry.type == stdfs::file_type::directory && is_skipped_dir_name(fs::path_text(entry.path.filename()));
      },
      [&](const fs::WalkEntry& entry) {
        if (entry.path == root) {  // a root that is a file is matched by its own name
          const stdfs::path name = root.filename();
          if (!matches_any_pattern(path_components(name), patterns)) consider_file(root, name);
        } else {
          consider_file(entry.path, entry.path.lexically_relative(root));
        }
        return true;
      });
}

stdfs::path resolve_snapshot_path(const IndexerConfig& config, const std::string& path) {
  const stdfs::path given = path.empty() ? stdfs::path("snapshot.rs") : stdfs::path(path);
  if (given.is_absolute() || config.roots.empty()) return given;
  return config.roots.front() / given;
}

}  // namespace

bool is_skipped_dir_name(std::string_view name) {
  for (std::string_view skipped : kSkippedDirNames) {
    if (name == skipped) return true;
  }
  return false;
}

bool path_matches_pattern(const stdfs::path& relative_path, std::string_view pattern) {
  return components_contain(path_components(relative_path), split_components(pattern));
}

std::vector<protocol::ScannedFile> scan_files(const IndexerConfig& config) {
  std::vector<std::vector<std::string_view>> patterns;
  for (const std::string& pattern : config.exclude) {
    auto parts = split_components(pattern);
    if (!parts.empty()) patterns.push_back(std::move(parts));
  }
  std::vector<protocol::ScannedFile> out;
  for (const stdfs::path& root : config.roots) scan_root(config, root, patterns, out);
  return out;
}

Expected<IndexStats, IndexError> SnapshotIndexer::index(
    const std::vector<protocol::SourceSnapshot>& snapshots, IndexSink& sink) {
  IndexStats totals;
  for (const protocol::SourceSnapshot& snapshot : snapshots) {
    const stdfs::path path = resolve_snapshot_path(config_, snapshot.path);
    const auto language = syntax_language_for_path(config_.language, path);
    if (!language) continue;
    auto parse = syntax::parse_file(*language, config_.roots, path, snapshot.content);
    if (!parse) {
      add_saturating(totals.failed, 1);
      continue;
    }
    const bool had_errors = parse->has_error();
    const std::string file_path = fs::path_text(path);

    if (reported_packages_.insert(parse->package).second) {
      sink.on_package({parse->package, parse->module});
    }
    if (reported_files_.insert(path).second) {
      protocol::FileNotification file;
      file.path = file_path;
      file.content_hash = snapshot.content_hash.value_or("");
      file.content = snapshot.content;
      file.encoding = snapshot.encoding.value_or("utf8");
      file.language = std::string(syntax::language_name(*language));
      file.size_bytes = saturate(snapshot.content.size());
      file.line_count = count_lines(snapshot.content);
      file.is_generated = snapshot.is_generated;
      sink.on_file(std::move(file));
      add_saturating(totals.files, 1);
    }

    syntax::SymbolCtx ctx(parse->package, snapshot.content, parse->language,
                          [&](syntax::SyntaxSymbol&& symbol) {
      protocol::SymbolNotification note;
      note.object_path = symbol.object_path;
      note.name = symbol.name;
      note.display_name = symbol.display_name;
      note.receiver = symbol.receiver;
      note.package_path = parse->package;
      note.file_path = file_path;
      note.start_byte = symbol.start_byte;
      note.end_byte = symbol.end_byte;
      note.is_exported = symbol.is_exported;
      note.is_test = false;
      note.kind = symbol.kind;
      sink.on_symbol(std::move(note));
      add_saturating(totals.symbols, 1);
      if (!symbol.body) return;

      syntax::SyntaxBody& body = *symbol.body;
      for (const syntax::SyntaxRegion& region : body.regions) {
        if (region.end_byte <= region.start_byte) continue;
        sink.on_region({symbol.object_path, file_path, region.region_key, region.parent_region_key,
                        region.start_byte, region.end_byte});
      }
      for (const syntax::IdiomEvent& idiom : body.idioms) {
        sink.on_idiom_event({std::string(idiom.idiom), symbol.object_path, idiom.offset});
      }
      protocol::SymbolBodyNotification body_note;
      body_note.object_path = symbol.object_path;
      body_note.decisions = body.decisions;
      body_note.tokens = body.tokens;
      body_note.effects = body.effects;
      body_note.calls = body.calls;
      body_note.field_accesses = body.field_accesses;
      body_note.start_line = body.start_line;
      body_note.end_line = body.end_line;
      sink.on_symbol_body(std::move(body_note));
      for (const protocol::BodyCall& call : body.calls) {
        sink.on_call({symbol.object_path, call.target, file_path, call.offset, call.confidence});
        add_saturating(totals.calls, 1);
      }
    });
    ctx.collect(parse->root());
    if (had_errors) add_saturating(totals.failed, 1);
  }
  return totals;
}

}  // namespace tavro::indexer
