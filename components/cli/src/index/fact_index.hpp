#pragma once
// One source file turned into the facts the store keeps about it, written
// through any index writer; plus the rebuild of the project's head-branch
// rows after parsing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/indexer/symbols.hpp"
#include "tavro/protocol/notifications.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/error.hpp"
#include "tavro/store/writer.hpp"

namespace tavro::cli {

// Files larger than this are generated or minified, never hand-written: they
// are recorded with their package, row and content but without symbols, so
// that one of them cannot stall a run or exhaust memory.
inline constexpr std::size_t kMaxExtractedFileBytes = 4 * 1024 * 1024;

// Writes the file's package, file row, content and, per symbol in emission
// order, the symbol, its local metric, raw calls, regions and field uses
// (no symbols for a file above kMaxExtractedFileBytes, with a warning in the
// support log). Returns false, having written nothing, when the path has no
// grammar or the file cannot be parsed. `roots` decide the package path.
// `syntax_errors`, when given, tells whether the grammar met syntax it does
// not know (declarations there give no symbols).
bool index_source_into(store::IndexWriter& writer, const std::vector<std::filesystem::path>& roots,
                       const std::filesystem::path& path, std::string_view content, bool* syntax_errors = nullptr);

// The documentation of the declaration starting at the byte offset `start`;
// empty when there is none. Both the current index and the historical parse
// take their docs from here, so they agree.
// - A Python "def", "async def" or "class" whose body begins with a string
//   literal: that docstring, cleaned as Python's inspect.cleandoc does
//   (quotes, escapes, common indentation and blank end lines removed).
// - Otherwise the comment block standing directly above ("///", "//!", "//"
//   and block-comment lines; attribute and decorator lines in between are
//   skipped; a Go "type" keyword in front of the name on its line belongs to
//   the declaration). A line longer than kMaxDocLineBytes is code, never
//   documentation, so the search costs at most that much per line and
//   minified sources stay linear.
inline constexpr std::size_t kMaxDocLineBytes = 1024;
std::string extract_doc(std::string_view source, std::uint32_t start);

// The declaration's head from `start` up to the first '{' or line break,
// white space collapsed.
std::string extract_signature(std::string_view source, std::uint32_t start);

// The metrics' view of a walked body.
protocol::SymbolBodyNotification to_body_notification(std::string_view object_path,
                                                      const indexer::syntax::SyntaxBody& body);

// Rebuilds the project's 'main' branch rows from its files and symbol ranges.
Expected<void, store::StoreError> populate_head_branch(store::Store& store, std::int64_t project_id);

}  // namespace tavro::cli
