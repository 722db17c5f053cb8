/*
 * Lists the source files of a workspace and turns in-memory sources into a stream of sink
 * notifications. The two halves are independent: the scan walks each root and applies the
 * exclusion and test-file rules, while indexing takes the snapshots it is given and checks
 * neither. For each snapshot, indexing resolves the path, picks the grammar, parses, reports the
 * package and file if they are new, then sends each symbol with its body details from inside the
 * symbol walk. The sets of reported packages and files outlive a call, but the returned counters
 * start from zero each time.
 */
#include "tavro/indexer/native_indexer.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>

#include "tavro/base/saturate.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/fs/walk.hpp"
#include "tavro/indexer/symbols.hpp"

namespace tavro::indexer {
namespace {

namespace stdfs = std::filesystem;

// Compared with whole path components, so "build" skips web/build/a.ts but not src/builder.go.
// Adding a name here also stops an equal exclude entry from matching as a substring.
constexpr std::array<std::string_view, 14> kSkippedDirNames = {
    ".git",   ".idea",    ".venv",  "__pycache__", ".tavro",    ".codex",   ".claude",
    ".vscode", "dist",    "build",  "target",      "vendor",    "worktrees", "node_modules"};

// Scans one root depth-first, each directory's entries in the order the file
// system lists them, a directory's contents right after the directory.
void scan_root(const IndexerConfig& config, const stdfs::path& root, std::vector<protocol::ScannedFile>& out) {
  const std::string_view language = language_name(config.language);
  // The test rule gets the path below the root, so a workspace stored under a directory called
  // "tests" does not lose all its files. The full path is what gets listed.
  const auto consider_file = [&](const stdfs::path& path, const stdfs::path& relative) {
    if (!matches_path(config.language, path)) return;
    if (!config.include_tests && is_test_source_path(relative)) return;
    std::string text = fs::path_text(path);
    // A name that is not valid UTF-8 is kept under its replaced text; the
    // file is still read through the name it has.
    stdfs::path disk_path = text == path.native() ? stdfs::path() : path;
    // The disk path is left empty when the listed text already equals the real name, so a reader
    // must fall back to the text. It is worked out before `text` is moved from.
    out.push_back({std::move(text), std::string(language), std::nullopt, std::move(disk_path)});
  };

  fs::walk_depth_first(
      root,
      [&](const fs::WalkEntry& entry) {
        // lexically_relative works on the text alone, without touching the disk. For the root
        // itself it gives ".", which the component check passes over, so a workspace directory
        // named "build" is not skipped for its name.
        return path_is_excluded(entry.path.lexically_relative(root), config.exclude);
      },
      [&](const fs::WalkEntry& entry) {
        if (entry.path == root) {  // a root that is a file is matched by its own name
          // Relative to itself the root would be ".", which has no file name to test, so its own
          // last component stands in as the relative path.
          const stdfs::path name = root.filename();
          if (!path_is_excluded(name, config.exclude)) consider_file(root, name);
        } else {
          consider_file(entry.path, entry.path.lexically_relative(root));
        }
        return true;
      });
}

// Relative paths are placed under the first root only, without checking that the file exists:
// "a/b.go" with roots /w and /v becomes /w/a/b.go. An empty path becomes "snapshot.rs" first,
// which the TypeScript configuration then skips for want of a grammar, while the other languages
// parse it with their own.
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

bool path_is_excluded(const stdfs::path& relative_path, const std::vector<std::string>& exclude) {
  for (const stdfs::path& part : relative_path) {
    // Navigation parts and the leading "/" are not names. An ordinary part such as "src" has an
    // empty root directory, so the last comparison does not drop it.
    if (part.empty() || part == "." || part == ".." || part == part.root_directory()) continue;
    // The last component is checked too, so a plain file named "build" is excluded like a
    // directory.
    if (is_skipped_dir_name(fs::path_text(part))) return true;
  }
  if (exclude.empty()) return false;
  const std::string text = fs::path_text(relative_path);
  return std::any_of(exclude.begin(), exclude.end(), [&](const std::string& entry) {
    // The built-in names were matched as whole components above.
    return !entry.empty() && !is_skipped_dir_name(entry) && text.find(entry) != std::string::npos;
  });
}

std::vector<protocol::ScannedFile> scan_files(const IndexerConfig& config) {
  std::vector<protocol::ScannedFile> out;
  // Results follow the order of the roots and are not deduplicated here, so with roots /w and /w/a
  // a file below /w/a can be listed twice.
  for (const stdfs::path& root : config.roots) scan_root(config, root, out);
  return out;
}

// One bad source does not stop the batch: a failed parse is counted and the loop goes on, so this
// function itself returns counters and no error.
Expected<IndexStats, IndexError> SnapshotIndexer::index(
    const std::vector<protocol::SourceSnapshot>& snapshots, IndexSink& sink) {
  IndexStats totals;
  for (const protocol::SourceSnapshot& snapshot : snapshots) {
    const stdfs::path path = resolve_snapshot_path(config_, snapshot.path);
    const auto language = syntax_language_for_path(config_.language, path);
    // A path without a grammar is passed over silently and does not count as failed.
    if (!language) continue;
    auto parse = syntax::parse_file(*language, config_.roots, path, snapshot.content);
    if (!parse) {
      sat::increment(totals.failed);
      continue;
    }
    const bool had_errors = parse->has_error();
    const std::string file_path = fs::path_text(path);

    // insert reports whether the value was new, so a package shared by several files, or seen in
    // an earlier call, is announced once.
    if (reported_packages_.insert(parse->package).second) {
      sink.on_package({parse->package, parse->module});
    }
    // Keyed by the resolved path, so "a.go" and "/w/a.go" are the same file under root /w.
    // Indexing a file again with changed content sends no second file notification and leaves the
    // file count alone, but its symbols are sent and counted again.
    if (reported_files_.insert(path).second) {
      protocol::FileNotification file;
      file.path = file_path;
      file.content_hash = snapshot.content_hash.value_or("");
      file.content = snapshot.content;
      file.encoding = snapshot.encoding.value_or("utf8");
      file.language = std::string(syntax::language_name(*language));
      file.size_bytes = sat::narrow<std::uint32_t>(snapshot.content.size());
      file.line_count = count_lines(snapshot.content);
      file.is_generated = snapshot.is_generated;
      sink.on_file(std::move(file));
      sat::increment(totals.files);
    }

    // The callback captures locals of this iteration by reference and the context keeps a view of
    // the snapshot's content. Both hold because the context lives and is used only within this
    // iteration.
    syntax::SymbolCtx ctx(parse->package, snapshot.content, parse->language,
                          [&](syntax::SyntaxSymbol&& symbol) {
      protocol::SymbolNotification note;
      // Copied, not moved: the region, idiom, body and call notifications below repeat the object
      // path to name the symbol they belong to.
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
      sat::increment(totals.symbols);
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
      // Has to stay a copy, since the loop below still reads body.calls; moving it would leave no
      // calls to report or count.
      body_note.calls = body.calls;
      body_note.field_accesses = body.field_accesses;
      body_note.start_line = body.start_line;
      body_note.end_line = body.end_line;
      sink.on_symbol_body(std::move(body_note));
      // Each call goes out twice, inside the body notification and on its own. The counter follows
      // call sites, so a body calling the same target three times adds three.
      for (const protocol::BodyCall& call : body.calls) {
        sink.on_call({symbol.object_path, call.target, file_path, call.offset, call.confidence});
        sat::increment(totals.calls);
      }
    });
    ctx.collect(parse->root());
    // A source with syntax errors still delivers the symbols found in its tree. It adds one to
    // `failed` at most, because a source that did not parse at all never gets here.
    if (had_errors) sat::increment(totals.failed);
  }
  return totals;
}

}  // namespace tavro::indexer
