/*
 * Answers the desktop views' questions about one indexed project: its files and their text,
 * symbols, per-line heat, calls, flow graph, clone siblings and git activity. A query typically
 * opens the store, turns the requested path into the two forms a stored path may have, narrows to
 * the latest indexed branch, runs fixed SQL through run and converts the rows with read_rows.
 * Functions that take a store::Store& work on the caller's open store, which lets several steps
 * share one opening. The project root, the current branch and file bytes are kept in process
 * memory through the remembered_* helpers, so repeated calls skip those reads. Problems with
 * opening the store come back as an AppError, while several single-item lookups turn a failed or
 * unreadable row into an empty answer.
 */
#include "tavro/app/data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "tavro/base/saturate.hpp"
#include "tavro/base/sha256.hpp"
#include "tavro/fs/project_path.hpp"
#include "tavro/fs/text.hpp"
#include "query.hpp"
#include "remembered.hpp"
#include "store_lock.hpp"

namespace tavro::app {

namespace fs = std::filesystem;

// The static is built on first use, even when threads race to it, and is the same mutex for the
// whole process. Nothing is locked here; the caller has to take the lock and hold it for as long
// as it needs.
std::mutex& store_mutex() {
  static std::mutex m;
  return m;
}

namespace {

// The most recently indexed branch counts as the current one. The id breaks ties, so two branches
// indexed at the same moment still give a repeatable choice.
constexpr const char* kCurrentBranch =
    "SELECT id FROM branches WHERE project_id = $1 ORDER BY indexed_at DESC, id DESC LIMIT 1";
constexpr const char* kProjectRoot = "SELECT root_path FROM projects WHERE id = $1 LIMIT 1";

constexpr const char* kFileTree =
    "SELECT path, COALESCE(language, '') FROM files WHERE project_id = $1 ORDER BY path";
// A file's row with what its stored text reports, without the bytes: reading
// one row of the content column unpacks every row stored with it, so the bytes
// are read alone and only when this process does not hold them already.
constexpr const char* kFileRow =
    "SELECT f.content_hash, f.language, fc.line_count, fc.encoding FROM files f "
    "LEFT JOIN file_contents fc ON fc.project_id = f.project_id AND fc.content_hash = f.content_hash "
    "WHERE f.project_id = $1 AND f.path IN ($2, $3) ORDER BY CASE WHEN f.path = $2 THEN 0 ELSE 1 END LIMIT 1";
constexpr const char* kFileContent =
    "SELECT content FROM file_contents WHERE project_id = $1 AND content_hash = $2 LIMIT 1";
// $4 is the branch id, and null lets rows of any branch through. Scores are joined with LEFT JOIN
// so an unscored symbol stays in the outline with a null score. A symbol without a start byte
// sorts as if it began at 0, and the id orders symbols that start together.
constexpr const char* kFileOutline =
    "SELECT s.object_path, COALESCE(NULLIF(s.display_name, ''), s.name), s.name, COALESCE(s.kind, ''), "
    "bs.start_byte, sc.combined_score, COALESCE(s.doc, ''), COALESCE(s.signature_structured, '') "
    "FROM symbols s JOIN branch_symbols bs ON bs.symbol_id = s.id AND bs.project_id = s.project_id "
    "LEFT JOIN scores sc ON sc.symbol_id = s.id AND sc.project_id = s.project_id "
    "WHERE s.project_id = $1 AND bs.rel_path IN ($2, $3) AND ($4 IS NULL OR bs.branch_id = $4) "
    "ORDER BY COALESCE(bs.start_byte, 0) ASC, s.id ASC";
// An unscored function counts as 0.0, so a file whose functions have no scores still yields one:
// the lowest id.
constexpr const char* kPrimarySymbol =
    "SELECT s.object_path FROM symbols s "
    "JOIN branch_symbols bs ON bs.symbol_id = s.id AND bs.project_id = s.project_id "
    "LEFT JOIN scores sc ON sc.symbol_id = s.id AND sc.project_id = s.project_id "
    "WHERE s.project_id = $1 AND bs.rel_path IN ($2, $3) AND ($4 IS NULL OR bs.branch_id = $4) "
    "AND s.kind IN ('function', 'method') ORDER BY COALESCE(sc.combined_score, 0.0) DESC, s.id ASC LIMIT 1";
// A null language and an empty one fall into the same 'other' slice instead of forming two.
constexpr const char* kLanguageBreakdown =
    "SELECT COALESCE(NULLIF(language, ''), 'other') AS lang, COUNT(*) AS n FROM files WHERE project_id = $1 "
    "GROUP BY lang ORDER BY n DESC, lang";
// The branch test sits in the ON clause and not in WHERE: a symbol with no row on the branch is
// then kept with an empty path. Moved to WHERE, it would drop such symbols.
constexpr const char* kProjectSymbols =
    "SELECT s.object_path, COALESCE(NULLIF(s.display_name, ''), s.name), COALESCE(s.kind, ''), "
    "COALESCE(bs.rel_path, '') FROM symbols s LEFT JOIN branch_symbols bs ON bs.symbol_id = s.id "
    "AND bs.project_id = s.project_id AND ($2 IS NULL OR bs.branch_id = $2) "
    "WHERE s.project_id = $1 ORDER BY s.id ASC LIMIT $3";
// Several symbols can share an object path: the lowest id wins, then the path.
constexpr const char* kResolveSymbol =
    "SELECT s.object_path, COALESCE(NULLIF(s.display_name, ''), s.name), s.name, bs.rel_path, bs.start_byte "
    "FROM symbols s JOIN branch_symbols bs ON bs.symbol_id = s.id AND bs.project_id = s.project_id "
    "WHERE s.project_id = $1 AND s.object_path = $2 AND ($3 IS NULL OR bs.branch_id = $3) "
    "ORDER BY s.id, bs.rel_path LIMIT 1";
// The inner join on file_contents makes this return a hash just for files whose text is stored, so
// a hit can be handed on to content_bytes. If both path forms exist as rows, the one the caller
// gave wins.
constexpr const char* kContentHashByPath =
    "SELECT fc.content_hash FROM files f JOIN file_contents fc ON fc.content_hash = f.content_hash "
    "AND fc.project_id = f.project_id WHERE f.project_id = $1 AND f.path IN ($2, $3) "
    "ORDER BY CASE WHEN f.path = $2 THEN 0 ELSE 1 END LIMIT 1";
constexpr const char* kFileHashes = "SELECT path, COALESCE(content_hash, '') FROM files WHERE project_id = $1";
constexpr const char* kFilePaths = "SELECT path FROM files WHERE project_id = $1";

// Regions of zero or negative length and regions without a score are left out here. There is no
// ORDER BY because the painting keeps the larger value per line and so does not depend on row
// order.
constexpr const char* kRegionHeat =
    "SELECT cr.start_byte, cr.end_byte, crs.complexity_score FROM code_regions cr "
    "JOIN code_region_scores crs ON crs.region_id = cr.id WHERE cr.project_id = $1 AND cr.rel_path IN ($2, $3) "
    "AND ($4 IS NULL OR cr.branch_id = $4) AND crs.complexity_score IS NOT NULL AND cr.end_byte > cr.start_byte";

// The axis must be at least 1, since 0 would become -1 before the cast; file_line_scores returns
// before it gets here for axis 0. Axis 3 gives min(3, 6) - 1 = 2, Coupling, and axis 9 gives 6 - 1
// = 5, Ambiguity.
std::string symbol_heat_sql(std::uint8_t axis) {
  // Axis 1 is the first dimension; every axis past the last reads the last.
  const auto dimension = static_cast<QualityDimension>(std::min<std::uint8_t>(axis, kQualityDimensionCount) - 1);
  // The score expression is spliced into the select list, so the aliases s, sc and lm in the joins
  // are part of its contract. Renaming one here means checking score_sql too. The parameters are
  // numbered as in kRegionHeat, which lets both queries run with the same list.
  return std::string("SELECT bs.start_byte, bs.end_byte, ") + score_sql(dimension) +
         " FROM branch_symbols bs JOIN symbols s ON s.id = bs.symbol_id AND s.project_id = bs.project_id "
         "LEFT JOIN scores sc ON sc.symbol_id = bs.symbol_id AND sc.project_id = bs.project_id "
         "LEFT JOIN local_symbol_metrics lm ON lm.project_id = s.project_id AND lm.body_hash = s.body_hash "
         "WHERE bs.project_id = $1 AND bs.rel_path IN ($2, $3) AND ($4 IS NULL OR bs.branch_id = $4) "
         "AND bs.start_byte IS NOT NULL AND bs.end_byte IS NOT NULL";
}

// Grouping by callee and path folds repeated calls into one row, and MIN keeps the offset of the
// first call, which sets the order. A null offset counts as 0 and comes first. The branch test is
// in the ON clause, so a callee with no place on the branch stays, with a null path.
constexpr const char* kCallees =
    "SELECT callee.object_path AS qname, COALESCE(NULLIF(callee.display_name, ''), callee.name) AS dname, "
    "bs.rel_path, COALESCE(sc.combined_score, 0.0) AS sc, MIN(COALESCE(c.site_offset, 0)) AS first_off "
    "FROM calls_resolved c JOIN symbols caller ON caller.id = c.caller_id AND caller.project_id = c.project_id "
    "JOIN symbols callee ON callee.id = c.callee_id AND callee.project_id = c.project_id "
    "LEFT JOIN branch_symbols bs ON bs.symbol_id = callee.id AND bs.project_id = callee.project_id "
    "AND ($3 IS NULL OR bs.branch_id = $3) "
    "LEFT JOIN scores sc ON sc.symbol_id = callee.id AND sc.project_id = callee.project_id "
    "WHERE c.project_id = $1 AND caller.object_path = $2 "
    "GROUP BY callee.id, callee.object_path, callee.display_name, callee.name, bs.rel_path, sc.combined_score "
    "ORDER BY first_off ASC, qname ASC, callee.id ASC LIMIT 200";
// The mirror of kCallees: the caller is the listed side and the highest combined score comes
// first, with no call offset involved. The column order of the first four must stay the same as
// there, because call_list reads both.
constexpr const char* kCallers =
    "SELECT caller.object_path AS qname, COALESCE(NULLIF(caller.display_name, ''), caller.name) AS dname, "
    "bs.rel_path, COALESCE(sc.combined_score, 0.0) AS sc "
    "FROM calls_resolved c JOIN symbols caller ON caller.id = c.caller_id AND caller.project_id = c.project_id "
    "JOIN symbols callee ON callee.id = c.callee_id AND callee.project_id = c.project_id "
    "LEFT JOIN branch_symbols bs ON bs.symbol_id = caller.id AND bs.project_id = caller.project_id "
    "AND ($3 IS NULL OR bs.branch_id = $3) "
    "LEFT JOIN scores sc ON sc.symbol_id = caller.id AND sc.project_id = caller.project_id "
    "WHERE c.project_id = $1 AND callee.object_path = $2 "
    "GROUP BY caller.id, caller.object_path, caller.display_name, caller.name, bs.rel_path, sc.combined_score "
    "ORDER BY sc DESC, qname ASC, caller.id ASC LIMIT 200";
constexpr const char* kOutboundCalls =
    "SELECT bs.start_byte, callee.object_path, c.site_offset FROM calls_resolved c "
    "JOIN symbols callee ON callee.id = c.callee_id "
    "JOIN branch_symbols bs ON bs.symbol_id = c.caller_id AND bs.project_id = c.project_id "
    "WHERE c.project_id = $1 AND bs.rel_path IN ($2, $3) AND ($4 IS NULL OR bs.branch_id = $4) "
    "AND bs.start_byte IS NOT NULL AND c.site_offset IS NOT NULL AND c.site_offset > 0";

// Gives the stored root path, or none when the project is unknown, has no root or the query fails.
// The first two outcomes are remembered as an answer; a failed query or unreadable column returns
// before remember_root, so the next call tries again.
std::optional<std::string> project_root(store::Store& s, std::int64_t project_id) {
  // The result is an optional inside an optional: the outer one says whether anything was
  // remembered, and the inner one may hold the remembered fact that there is no root.
  if (auto kept = remembered_root(s, project_id)) return *kept;
  auto rows = run(s, kProjectRoot, {id_value(project_id)});
  if (!rows) return std::nullopt;
  std::optional<std::string> root;
  try {
    if (!rows->empty() && !(*rows)[0][0].null) root = text((*rows)[0][0]);
  } catch (const ColumnError&) {
    return std::nullopt;
  }
  remember_root(s, project_id, root);
  return root;
}

// The rest of `path` below `root` compared component by component ("" and "."
// components do not count); none when root is not a prefix or nothing is left.
std::optional<fs::path> strip_root(const fs::path& root, const fs::path& path) {
  // "/" is dropped together with empty and "." parts, so "/a" and "a" give the same list. That is
  // why absoluteness is compared separately below. A ".." part is kept and compared literally.
  auto real_parts = [](const fs::path& p) {
    std::vector<fs::path> parts;
    for (const auto& c : p)
      if (!c.empty() && c != "." && c != "/") parts.push_back(c);
    return parts;
  };
  if (root.is_absolute() != path.is_absolute()) return std::nullopt;
  const auto r = real_parts(root);
  const auto p = real_parts(path);
  // For the root "/p/app" and the path "/p/app/./src/a.c" the lists are {p, app} and {p, app, src,
  // a.c}, and the rest is "src/a.c". "/p/apple/x" does not match, because whole components are
  // compared and not characters. The size test also keeps std::equal from reading past the end of
  // p.
  if (p.size() <= r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  fs::path rest;
  for (auto it = p.begin() + static_cast<std::ptrdiff_t>(r.size()); it != p.end(); ++it) rest /= *it;
  return rest;
}

// Turns a 0-based line index into the 1-based number shown to users. Narrowing comes first and the
// addition saturates, so a huge index stays at the largest number and does not wrap to 0.
std::uint32_t line_number(std::size_t index) { return sat::add(sat::narrow<std::uint32_t>(index), 1); }

// The stored bytes of a content hash, kept by this process or read.
std::shared_ptr<const std::string> content_bytes(store::Store& s, std::int64_t project_id, const std::string& hash) {
  // Returns null when the hash has no stored row or the read fails, so callers must test the
  // pointer. Failures are not remembered. Sharing the bytes by pointer spares a copy of the file
  // for each view that reads it.
  if (auto kept = remembered_content(s, hash)) return kept;
  auto content = run(s, kFileContent, {id_value(project_id), text_value(hash)});
  if (!content || content->empty()) return nullptr;
  try {
    auto bytes = std::make_shared<const std::string>(text((*content)[0][0]));
    remember_content(s, hash, bytes);
    return bytes;
  } catch (const ColumnError&) {
    return nullptr;
  }
}

// A file's stored bytes with what file_source reports about them.
struct StoredText {
  // Not null in a value that stored_text returns; to_source and the heat and call functions
  // dereference it without a test.
  std::shared_ptr<const std::string> bytes;
  std::optional<std::string> language;
  std::string encoding;
  std::int64_t line_count = 0;
};

// Reads the cheap columns first and fetches the bytes by hash afterwards. The result is none for
// an unknown path, a missing hash, text that was not stored and a failed read alike, so callers
// cannot tell these cases apart.
std::optional<StoredText> stored_text(store::Store& s, std::int64_t project_id, const PathPair& pair) {
  auto files = run(s, kFileRow, {id_value(project_id), text_value(pair.given), text_value(pair.other)});
  if (!files || files->empty()) return std::nullopt;
  try {
    const Row& r = (*files)[0];
    const auto hash = opt_text(r[0]);
    // kFileRow joins the contents with LEFT JOIN, so a null line count shows that there is no
    // stored text behind the hash.
    if (!hash || hash->empty() || r[2].null) return std::nullopt;
    StoredText out;
    out.language = opt_text(r[1]);
    out.line_count = integer(r[2]);
    out.encoding = text(r[3]);
    out.bytes = content_bytes(s, project_id, *hash);
    if (!out.bytes) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  } catch (const ColumnError&) {
    return std::nullopt;
  }
}

FileSource to_source(const StoredText& t) {
  // A negative stored count is taken as unsigned, so it reads as the most.
  return FileSource{split_lines(*t.bytes), t.language, t.encoding,
                    sat::narrow<std::uint32_t>(static_cast<std::uint64_t>(t.line_count)),
                    compute_byte_starts(*t.bytes)};
}

// Opens `rel` beneath the directory descriptor without following a symbolic
// link at any component; -1 when a component is missing, a link or not a
// folder, or the final one is not a regular file.
int open_beneath(int root_fd, const fs::path& rel) {
  // Walks the path one component at a time so that O_NOFOLLOW applies to each of them; a single
  // open of the whole path would apply it to the last one alone. The returned descriptor belongs
  // to the caller, who must close it. The one passed in stays open.
  std::vector<std::string> parts;
  for (const auto& c : rel) parts.push_back(c.string());
  if (parts.empty()) return -1;
  // The loop closes the directory it leaves at each step. Working on a duplicate keeps the first
  // of those closes from ending the caller's root descriptor, which is reused for the next file.
  int dir = dup(root_fd);
  for (std::size_t i = 0; i + 1 < parts.size() && dir >= 0; ++i) {
    const int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  if (dir < 0) return -1;
  // O_NONBLOCK matters before the type is known: opening a named pipe for reading would otherwise
  // wait until some process writes to it. The fstat below then turns away pipes, devices and
  // folders.
  const int fd = openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(dir);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Lowercase hex SHA-256 of the file at `path` below the root; empty when it
// cannot be read. Only plain relative paths without ".." are read.
std::string hash_beneath(int root_fd, std::string_view path) {
  // Returns empty text for anything it cannot read, which file_statuses_for takes as different
  // from a stored hash.
  const fs::path rel(path);
  if (rel.empty() || rel.is_absolute()) return {};
  // This test has to run before lexically_normal. Normalising "a/../b" gives "b", and the ".."
  // would no longer be there to find.
  for (const auto& c : rel)
    if (c == "..") return {};
  const int fd = open_beneath(root_fd, rel.lexically_normal());
  if (fd < 0) return {};
  sha256::Hasher hasher;
  char buf[1 << 16];
  // Reads in pieces of 64 KiB, so memory use does not grow with the file. A read may return less
  // than asked for; the loop ends at 0, the end of the file.
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal can interrupt a read before any data arrives. That is no failure of the file, so
      // the read is repeated and the hash so far stays good.
      if (errno == EINTR) continue;
      close(fd);
      return {};
    }
    hasher.update(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return sha256::hex(hasher.finish());
}

// The project's stored file paths keyed by their project-relative form: an
// absolute stored path below the root counts under its relative form, any
// other path under its own text.
template <class V>
std::unordered_map<std::string, V> by_relative_path(const std::optional<std::string>& root,
                                                    std::vector<std::pair<std::string, V>> rows) {
  // When a file is stored under both forms, the absolute row wins in either order. With the root
  // "/p", the rows "src/a.c" = x and "/p/src/a.c" = y end as "src/a.c" = y: insert_or_assign
  // overwrites an earlier x, and try_emplace leaves an earlier y alone.
  std::unordered_map<std::string, V> out;
  for (auto& [path, value] : rows) {
    const fs::path p(path);
    auto rest = p.is_absolute() && root ? strip_root(fs::path(*root), p) : std::nullopt;
    if (rest) {
      out.insert_or_assign(rest->lexically_normal().generic_string(), value);
    } else {
      out.try_emplace(path, value);
    }
  }
  return out;
}

}  // namespace

// ---- frame and small queries ----

std::optional<std::int64_t> current_branch_id(store::Store& s, std::int64_t project_id) {
  // Remembers the answer like project_root, including the answer that no branch exists, and does
  // not remember a failure. The queries read a null branch parameter as a match for every branch,
  // so none widens a query and does not empty it.
  if (auto kept = remembered_branch(s, project_id)) return *kept;
  auto rows = run(s, kCurrentBranch, {id_value(project_id)});
  if (!rows) return std::nullopt;
  std::optional<std::int64_t> branch;
  try {
    if (!rows->empty()) branch = opt_int((*rows)[0][0]);
  } catch (const ColumnError&) {
    return std::nullopt;
  }
  remember_branch(s, project_id, branch);
  return branch;
}

// Stored paths may be absolute or relative, so queries look for either form. With the root "/p",
// "src/a.c" pairs with "/p/src/a.c" and "/p/src/a.c" pairs with "src/a.c". `given` is the caller's
// text unchanged, and `other` equals it when no second form can be worked out.
PathPair path_query_pair(store::Store& s, std::int64_t project_id, std::string_view path) {
  PathPair pair{std::string(path), std::string(path)};
  const auto root = project_root(s, project_id);
  if (!root) return pair;
  const fs::path p(path);
  if (p.is_absolute()) {
    if (auto rest = strip_root(fs::path(*root), p)) {
      pair.other = tavro::fs::path_text(*rest);
      return pair;
    }
    // An absolute path that is not textually below the root may still lead there through a
    // symbolic link, so it is resolved and compared once more. This touches the disk and needs an
    // existing file. The error_code form makes a missing file leave the pair as it is and not
    // throw.
    std::error_code ec;
    const fs::path canonical = fs::canonical(p, ec);
    if (!ec) {
      if (auto rest = strip_root(fs::path(*root), canonical)) pair.other = tavro::fs::path_text(*rest);
    }
    return pair;
  }
  pair.other = (fs::path(*root) / p).string();
  return pair;
}

// Without a known root the path comes back as it was given, so a caller may still receive an
// absolute path.
std::string relativize_to_project(store::Store& s, std::int64_t project_id, std::string_view path) {
  const auto root = project_root(s, project_id);
  if (!root) return std::string(path);
  return tavro::fs::project_relative_path(*root, path);
}

// A failed count and a negative one both read as 0, so a caller cannot tell them from an empty
// table.
std::uint64_t count_for_project(store::Store& s, store::Table table, std::int64_t project_id) {
  auto n = s.count_project_rows(table, project_id);
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// There are two levels of result: an error when the store cannot be opened or read, and a
// successful none when the store has no value for the key.
AppResult<std::optional<std::string>> get_setting(std::string_view key) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  auto v = open->store->get_setting(key);
  if (!v) return unexpected(AppError::from_store(std::move(v).error()));
  return *v;
}

// Asks for ReadWrite access, unlike the reading functions here, which take the default of
// open_store.
AppResult<void> set_setting(std::string_view key, std::string_view value) {
  auto open = open_store(store::Access::ReadWrite);
  if (!open) return unexpected(std::move(open).error());
  auto v = open->store->set_setting(key, value);
  if (!v) return unexpected(AppError::from_store(std::move(v).error()));
  return {};
}

AppResult<std::optional<store::ProjectIndexStatus>> project_index_status(std::int64_t project_id) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  auto v = open->store->project_index_status(project_id);
  if (!v) return unexpected(AppError::from_store(std::move(v).error()));
  return *v;
}

// All four counts run on one opening of the store. A store that does not open is an error, while a
// single count that fails shows as 0 in an otherwise filled summary.
AppResult<ProjectSummary> summary(std::int64_t project_id) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  return ProjectSummary{count_for_project(s, store::Table::Files, project_id),
                        count_for_project(s, store::Table::Packages, project_id),
                        count_for_project(s, store::Table::Symbols, project_id),
                        count_for_project(s, store::Table::CallsResolved, project_id)};
}

// ---- lines ----

std::vector<std::string> split_lines(std::string_view bytes) {
  // A final line feed ends the last line and does not start an empty one: "a\r\nb\n" gives {"a",
  // "b"}, "\n" gives one empty line and empty text gives none. One carriage return before the line
  // feed is dropped. Invalid bytes are replaced in the result, so byte offsets must be mapped with
  // compute_byte_starts and not by adding up these lengths.
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t lf = bytes.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    std::string_view piece = bytes.substr(pos, end - pos);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    lines.push_back(tavro::fs::lossy_utf8(piece));
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return lines;
}

// Holds the start of each line plus one closing entry, so the line count is size() - 1 and agrees
// with split_lines. "ab\ncd" and "ab\ncd\n" both give {0, 3, 6}; empty text gives {0}, which means
// no lines.
std::vector<std::uint64_t> compute_byte_starts(std::string_view bytes) {
  std::vector<std::uint64_t> starts{0};
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) {
      starts.push_back(bytes.size() + 1);  // as if the last line ended in a line feed
      break;
    }
    pos = lf + 1;
    starts.push_back(pos);
  }
  return starts;
}

// Finds the last start that is not above the byte. With {0, 3, 6}, byte 2 is on line index 0 and
// byte 3 on index 1. Byte 6, the closing entry, still counts as the last line, index 1, while byte
// 7 gives 2, one past the last line, which callers that index by line have to bound.
std::size_t line_index_of(const std::vector<std::uint64_t>& starts, std::uint64_t byte) {
  if (starts.size() < 2) return 0;
  const std::size_t n = starts.size() - 1;
  if (byte > starts.back()) return n;
  const auto it = std::upper_bound(starts.begin(), starts.end(), byte);
  const std::size_t index = static_cast<std::size_t>(it - starts.begin()) - 1;
  return std::min(index, n - 1);
}

// ---- files, sources, symbols ----

AppResult<std::vector<FileRow>> file_tree(std::int64_t project_id) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  auto rows = run(*open->store, kFileTree, {id_value(project_id)});
  if (!rows) return unexpected(std::move(rows).error());
  return read_rows<FileRow>(*rows, [](const Row& r) { return FileRow{text(r[0]), text(r[1])}; });
}

// A file that is unknown or has no stored text is a successful none; the error is kept for a store
// that does not open.
AppResult<std::optional<FileSource>> file_source(std::int64_t project_id, std::string_view path) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  auto t = stored_text(s, project_id, path_query_pair(s, project_id, path));
  if (!t) return std::optional<FileSource>();
  return std::optional(to_source(*t));
}

AppResult<std::vector<OutlineRow>> file_outline(std::int64_t project_id, std::string_view path) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  const PathPair pair = path_query_pair(s, project_id, path);
  auto rows = run(s, kFileOutline,
                  {id_value(project_id), text_value(pair.given), text_value(pair.other),
                   branch_value(current_branch_id(s, project_id))});
  if (!rows) return unexpected(std::move(rows).error());
  return read_rows<OutlineRow>(*rows, [](const Row& r) {
    std::string display = text(r[1]);
    std::string name = text(r[2]);
    return OutlineRow{text(r[0]), display.empty() ? std::move(name) : std::move(display), text(r[3]),
                      opt_int(r[4]), opt_real(r[5]), text(r[6]), text(r[7])};
  });
}

// A query that fails or finds nothing gives none and no error, so a view can open the file without
// a preselected symbol.
AppResult<std::optional<std::string>> primary_symbol_for_file(std::int64_t project_id, std::string_view path) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  const PathPair pair = path_query_pair(s, project_id, path);
  auto rows = run(s, kPrimarySymbol,
                  {id_value(project_id), text_value(pair.given), text_value(pair.other),
                   branch_value(current_branch_id(s, project_id))});
  if (!rows || rows->empty()) return std::optional<std::string>();
  try {
    return std::optional(text((*rows)[0][0]));
  } catch (const ColumnError&) {
    return std::optional<std::string>();
  }
}

AppResult<std::vector<LanguageSlice>> language_breakdown(std::int64_t project_id) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  return language_breakdown_on(*open->store, project_id);
}

// The variant for callers that already hold an open store, so they need not open it a second time.
// The rows keep the SQL order, largest count first and then by language name.
AppResult<std::vector<LanguageSlice>> language_breakdown_on(store::Store& s, std::int64_t project_id) {
  auto rows = run(s, kLanguageBreakdown, {id_value(project_id)});
  if (!rows) return unexpected(std::move(rows).error());
  return read_rows<LanguageSlice>(*rows, [](const Row& r) {
    const std::int64_t n = integer(r[1]);
    return LanguageSlice{text(r[0]), n > 0 ? static_cast<std::uint64_t>(n) : 0};
  });
}

AppResult<std::vector<SymbolEntry>> project_symbols(std::int64_t project_id) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  // The list is cut at the 5000 lowest symbol ids, so a large project gives a partial list without
  // any sign of it in the result.
  auto rows = run(s, kProjectSymbols,
                  {id_value(project_id), branch_value(current_branch_id(s, project_id)), store::Param(std::int64_t{5000})});
  if (!rows) return unexpected(std::move(rows).error());
  return read_rows<SymbolEntry>(*rows,
                                [](const Row& r) { return SymbolEntry{text(r[0]), text(r[1]), text(r[2]), text(r[3])}; });
}

// Finds the symbol first and its line second. A failure in the first part gives none; a failure in
// the second leaves `line` at its default and still returns the symbol with its path.
AppResult<std::optional<SymbolLocation>> resolve_symbol(std::int64_t project_id, std::string_view object_path) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  auto rows = run(s, kResolveSymbol,
                  {id_value(project_id), text_value(object_path), branch_value(current_branch_id(s, project_id))});
  if (!rows || rows->empty()) return std::optional<SymbolLocation>();
  SymbolLocation loc;
  std::optional<std::int64_t> start;
  try {
    const Row& r = (*rows)[0];
    loc.object_path = text(r[0]);
    loc.display_name = text(r[1]);
    if (loc.display_name.empty()) loc.display_name = text(r[2]);
    loc.relative_path = text(r[3]);
    start = opt_int(r[4]);
  } catch (const ColumnError&) {
    return std::optional<SymbolLocation>();
  }
  if (start && *start >= 0) {
    const PathPair pair = path_query_pair(s, project_id, loc.relative_path);
    auto hash = run(s, kContentHashByPath, {id_value(project_id), text_value(pair.given), text_value(pair.other)});
    if (hash && !hash->empty()) {
      try {
        if (const auto bytes = content_bytes(s, project_id, text((*hash)[0][0])))
          loc.line = line_number(line_index_of(compute_byte_starts(*bytes), static_cast<std::uint64_t>(*start)));
      } catch (const ColumnError&) {
      }
    }
  }
  return std::optional(std::move(loc));
}

// ---- freshness ----

AppResult<std::unordered_map<std::string, FileStatus>> file_statuses_for(std::int64_t project_id,
                                                                         const fs::path& root,
                                                                         const std::vector<std::string>& paths) {
  std::unordered_map<std::string, std::string> stored;
  {
    // The store is closed before any file is hashed, so a long scan never
    // keeps index runs or other views waiting.
    auto open = open_store();
    if (!open) return unexpected(std::move(open).error());
    store::Store& s = *open->store;
    auto rows = run(s, kFileHashes, {id_value(project_id)});
    if (!rows) return unexpected(std::move(rows).error());
    auto pairs = read_rows<std::pair<std::string, std::string>>(
        *rows, [](const Row& r) { return std::pair(text(r[0]), text(r[1])); });
    if (!pairs) return unexpected(std::move(pairs).error());
    stored = by_relative_path(project_root(s, project_id), std::move(*pairs));
  }
  std::unordered_map<std::string, FileStatus> out;
  // The block above also ends the life of the local variable named `open`; inside that block the
  // name would hide this system call. The root is opened once and the files are opened relative to
  // it. If that fails, root_fd is negative and indexed files come out as Modified.
  const int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const auto& p : paths) {
    // A path listed twice is hashed once.
    if (out.contains(p)) continue;
    // Stored paths are compared as valid text, while the disk is read with the caller's raw bytes.
    // The result is keyed by those raw bytes too, so the caller finds its own path again.
    const auto it = stored.find(tavro::fs::lossy_utf8(p));
    if (it == stored.end()) {
      out.emplace(p, FileStatus::NotIndexed);
      continue;
    }
    const std::string disk = root_fd >= 0 ? hash_beneath(root_fd, p) : std::string();
    // Indexed needs a stored hash and an equal one from the disk. The test for an empty stored
    // hash matters: an unreadable file also hashes to empty text, and two empty values would
    // otherwise count as a match.
    out.emplace(p, !it->second.empty() && it->second == disk ? FileStatus::Indexed : FileStatus::Modified);
  }
  if (root_fd >= 0) close(root_fd);
  return out;
}

// Checks just whether a path is in the index and hashes nothing, so Modified does not occur here:
// a file edited since indexing reads as Indexed. Use file_statuses_for where that difference
// counts.
AppResult<std::unordered_map<std::string, FileStatus>> file_statuses_for_quick(std::int64_t project_id,
                                                                               const std::vector<std::string>& paths) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  auto rows = run(s, kFilePaths, {id_value(project_id)});
  if (!rows) return unexpected(std::move(rows).error());
  auto pairs = read_rows<std::pair<std::string, bool>>(*rows, [](const Row& r) { return std::pair(text(r[0]), true); });
  if (!pairs) return unexpected(std::move(pairs).error());
  const auto indexed = by_relative_path(project_root(s, project_id), std::move(*pairs));
  std::unordered_map<std::string, FileStatus> out;
  for (const auto& p : paths)
    out.emplace(p, indexed.contains(tavro::fs::lossy_utf8(p)) ? FileStatus::Indexed : FileStatus::NotIndexed);
  return out;
}

// ---- heat ----

void paint_byte_range(std::vector<float>& values, const std::vector<std::uint64_t>& starts, std::uint64_t text_length,
                      std::int64_t start_byte, std::int64_t end_byte, float value) {
  // Written as a negated comparison so that NaN is turned away as well as 0 and negative values.
  if (!(value > 0.0F) || values.empty()) return;
  // The range is half-open, [start_byte, end_byte). Negative ends become 0 before the cast to
  // unsigned, where they would otherwise turn into huge offsets, and the end is cut to the text.
  // An empty or reversed range paints nothing.
  const std::uint64_t a = static_cast<std::uint64_t>(std::max<std::int64_t>(start_byte, 0));
  const std::uint64_t b = std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(end_byte, 0)), text_length);
  if (a >= b) return;
  std::size_t first = 0;
  std::size_t last = 0;
  // With fewer than two starts there are no line limits to look up, so the first value alone is
  // painted.
  if (starts.size() >= 2) {
    const std::size_t n = values.size();
    first = line_index_of(starts, a);
    // The last painted byte is b - 1, since b is not part of the range. With the starts {0, 3, 6},
    // the range [0, 3) covers line index 0; looking up b itself would colour index 1 as well. The
    // cut to n - 1 is needed because line_index_of can answer one past the last line.
    last = std::min(line_index_of(starts, b - 1), n - 1);
    if (last < first || first >= n) return;
  }
  // Overlapping ranges keep the larger value, so nested symbols and regions may be painted in any
  // order with the same result.
  for (std::size_t i = first; i <= last && i < values.size(); ++i) values[i] = std::max(values[i], value);
}

// Gives one value from 0 to 1 per line of the stored text, or an empty list when no text is
// stored. Axis 0 means no heat and returns zeros before any score is read.
AppResult<std::vector<float>> file_line_scores(std::int64_t project_id, std::string_view path, std::uint8_t axis) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  const PathPair pair = path_query_pair(s, project_id, path);
  const auto source = stored_text(s, project_id, pair);
  if (!source) return std::vector<float>();
  // One value per line of split_lines: the starts hold one entry more.
  const auto starts = compute_byte_starts(*source->bytes);
  // compute_byte_starts returns at least one entry, so the subtraction cannot wrap; empty text
  // gives an empty list.
  std::vector<float> values(starts.size() - 1, 0.0F);
  if (values.empty() || axis == 0) return values;

  const auto branch = current_branch_id(s, project_id);
  const store::Params params{id_value(project_id), text_value(pair.given), text_value(pair.other),
                                             branch_value(branch)};
  struct Range {
    std::int64_t start;
    std::int64_t end;
    double score;
  };
  auto read_range = [](const Row& r) { return Range{integer(r[0]), integer(r[1]), real(r[2])}; };
  std::vector<Range> regions;
  // Code regions carry a complexity score and nothing for the other dimensions, so they add detail
  // to axis 1, Combined, and axis 2, Complexity. Other axes are painted from symbols alone.
  if (axis == 1 || axis == 2) {
    auto rows = run(s, kRegionHeat, params);
    if (!rows) return unexpected(std::move(rows).error());
    auto read = read_rows<Range>(*rows, read_range);
    if (!read) return unexpected(std::move(read).error());
    regions = std::move(*read);
  }
  auto rows = run(s, symbol_heat_sql(axis), params);
  if (!rows) return unexpected(std::move(rows).error());
  auto symbols = read_rows<Range>(*rows, read_range);
  if (!symbols) return unexpected(std::move(symbols).error());

  const std::uint64_t length = starts.back();
  // Where regions exist, the symbol's own score becomes a faint background under them. A symbol of
  // 0.5 paints its lines with 0.5 * 0.32 = 0.16. A region of 0.3 inside it raises its lines to
  // 0.3, and a region of 0.1 leaves them at 0.16. Without regions the symbol keeps its full 0.5.
  const float weight = regions.empty() ? 1.0F : 0.32F;
  for (const auto& r : *symbols)
    paint_byte_range(values, starts, length, r.start, r.end, std::clamp(static_cast<float>(r.score), 0.0F, 1.0F) * weight);
  for (const auto& r : regions)
    paint_byte_range(values, starts, length, r.start, r.end, std::clamp(static_cast<float>(r.score), 0.0F, 1.0F));
  return values;
}

// ---- calls ----

namespace {

// Shared by the two directions. The statement must take project, name and branch as $1 to $3 and
// begin with the columns path name, display name, file and score; further columns, such as the
// first offset of kCallees, are ignored.
AppResult<std::vector<CallSite>> call_list(const char* sql, std::int64_t project_id, std::string_view qname) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  auto rows = run(s, sql, {id_value(project_id), text_value(qname), branch_value(current_branch_id(s, project_id))});
  if (!rows) return unexpected(std::move(rows).error());
  auto sites = read_rows<CallSite>(*rows, [](const Row& r) {
    return CallSite{text(r[0]), text(r[1]), opt_text(r[2]), static_cast<float>(real(r[3]))};
  });
  if (!sites) return unexpected(std::move(sites).error());
  for (CallSite& site : *sites) {
    if (site.rel_path) site.rel_path = relativize_to_project(s, project_id, *site.rel_path);
  }
  // One name can fill several rows, through symbols that share an object path or a symbol found in
  // several files. The first row wins, which is the best-scored one for callers and the earliest
  // call for callees. The SQL limit of 200 applies before this, so fewer names may come back.
  std::unordered_set<std::string> seen;
  std::vector<CallSite> out;
  for (auto& site : *sites)
    if (seen.insert(site.qname).second) out.push_back(std::move(site));
  return out;
}

}  // namespace

AppResult<std::vector<CallSite>> callers_for(std::int64_t project_id, std::string_view qname) {
  return call_list(kCallers, project_id, qname);
}

AppResult<std::vector<CallSite>> callees_for(std::int64_t project_id, std::string_view qname) {
  return call_list(kCallees, project_id, qname);
}

// Lists the calls made from the symbols of a file as line and callee. The stored text is needed to
// turn offsets into lines, so a file without it gives an empty list and no error.
AppResult<std::vector<OutboundCall>> file_outbound_calls(std::int64_t project_id, std::string_view path) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  const PathPair pair = path_query_pair(s, project_id, path);
  const auto source = stored_text(s, project_id, pair);
  if (!source || source->bytes->empty()) return std::vector<OutboundCall>();
  const auto starts = compute_byte_starts(*source->bytes);
  const std::uint64_t total = starts.back();

  auto rows = run(s, kOutboundCalls, {id_value(project_id), text_value(pair.given), text_value(pair.other),
                                      branch_value(current_branch_id(s, project_id))});
  if (!rows) return unexpected(std::move(rows).error());
  struct Raw {
    std::optional<std::int64_t> start;
    std::string callee;
    std::optional<std::int64_t> offset;
  };
  auto raw = read_rows<Raw>(*rows, [](const Row& r) { return Raw{opt_int(r[0]), text(r[1]), opt_int(r[2])}; });
  if (!raw) return unexpected(std::move(raw).error());
  std::vector<OutboundCall> out;
  for (auto& r : *raw) {
    if (!r.start || !r.offset || *r.offset < 1) continue;
    // Extraction stores a call's own start byte in the file, not its distance
    // from the caller's start.
    const auto at = static_cast<std::uint64_t>(*r.offset);
    // An offset at or beyond the closing entry lies outside the stored text. line_index_of would
    // still name a line for it, so it is dropped first.
    if (at >= total) continue;
    out.push_back({std::move(r.callee), line_number(line_index_of(starts, at))});
  }
  std::stable_sort(out.begin(), out.end(), [](const OutboundCall& a, const OutboundCall& b) {
    return a.line != b.line ? a.line < b.line : a.callee < b.callee;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const OutboundCall& a, const OutboundCall& b) { return a.line == b.line && a.callee == b.callee; }),
            out.end());
  return out;
}

// ---- flow graph ----

namespace {

constexpr const char* kFlowHeader =
    "SELECT id, object_path, COALESCE(NULLIF(display_name, ''), name), COALESCE(kind, ''), "
    "COALESCE(signature_structured, ''), COALESCE(doc, '') FROM symbols WHERE project_id = $1 AND object_path = $2 "
    "ORDER BY id LIMIT 1";
// Calls are selected by the caller's id and not its path, so the graph follows the one symbol
// picked by kFlowHeader even where others share its object path. A missing offset counts as 0 and
// puts the call first.
constexpr const char* kFlowCalls =
    "SELECT callee.object_path, COALESCE(c.site_offset, 0) AS off FROM calls_resolved c "
    "JOIN symbols callee ON callee.id = c.callee_id WHERE c.project_id = $1 AND c.caller_id = $2 "
    "ORDER BY off ASC, callee.object_path ASC";
// The callee paths travel as one list parameter, however many there are.
constexpr const char* kCalleeDocs =
    "SELECT object_path, COALESCE(doc, '') FROM symbols WHERE project_id = $1 AND object_path IN (SELECT UNNEST($2)) "
    "ORDER BY id";

bool is_space(char32_t c) { return tavro::fs::is_unicode_whitespace(c); }

// Text that is not valid UTF-8 comes back untrimmed, because trim_whitespace is applied to valid
// text alone.
std::string_view trim_unicode(std::string_view s) {
  return tavro::fs::is_valid_utf8(s) ? tavro::fs::trim_whitespace(s) : s;
}

std::string trimmed(std::string_view s) { return std::string(trim_unicode(s)); }

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The index of the ")" closing the "(" at `open`, counting only parentheses.
std::optional<std::size_t> closing_paren(std::string_view s, std::size_t open) {
  // Starts at depth 1 because the opening parenthesis at `open` is already counted. In "f(a(b),
  // c)" with open = 1, the inner pair raises the depth to 2 and back, and the result is 9.
  // Unbalanced text gives none.
  int depth = 1;
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) return i;
  }
  return std::nullopt;
}

// Commas split only at nesting level 0; the arrows "->", "=>" and Go's "<-"
// are not brackets, and the level never drops below 0.
std::vector<std::string_view> split_params(std::string_view p) {
  // In "f: Fn<(A) -> B, C>, d" the "<" opens level 1. Skipping the ">" of "->" keeps that level,
  // so the comma before C does not split; the final ">" returns to 0 and the text splits into two
  // pieces. Without the skip there would be three. Pieces may be blank, and the caller drops
  // those.
  std::vector<std::string_view> pieces;
  if (p.empty()) return pieces;
  int level = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    const bool arrow_head = c == '>' && i > 0 && (p[i - 1] == '-' || p[i - 1] == '=');
    const bool arrow_tail = c == '<' && i + 1 < p.size() && p[i + 1] == '-';
    if (arrow_head || arrow_tail) continue;
    if (c == '(' || c == '[' || c == '{' || c == '<') ++level;
    // A stray closing bracket is ignored at level 0. A negative level would hide all later commas
    // from the test for 0.
    if ((c == ')' || c == ']' || c == '}' || c == '>') && level > 0) --level;
    if (c == ',' && level == 0) {
      pieces.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(p.substr(start));
  return pieces;
}

// A piece without ":" is a name and a type split at its first white space,
// which keeps Go types such as "func() (any, error)" or "chan int" whole.
FlowParam plain_param(std::string_view piece) {
  // "key: string" and "key string" both give the name "key" and the type "string". A single word
  // such as "int" has no separator and is taken as a type without a name. The colon is looked for
  // first, so it wins over an earlier space.
  const std::size_t colon = piece.find(':');
  if (colon != std::string_view::npos) return {trimmed(piece.substr(0, colon)), trimmed(piece.substr(colon + 1)), {}};
  std::size_t pos = 0;
  while (pos < piece.size()) {
    const std::size_t at = pos;
    // Decoding advances pos past the character, so `at` marks where the name ends and pos where
    // the type begins. Text that is not valid UTF-8 is walked byte by byte.
    const char32_t c = tavro::fs::is_valid_utf8(piece) ? tavro::fs::decode_utf8(piece, pos) : static_cast<unsigned char>(piece[pos++]);
    if (is_space(c)) return {trimmed(piece.substr(0, at)), trimmed(piece.substr(pos)), {}};
  }
  return {{}, std::string(piece), {}};
}

// Reads the JSON form of a signature leniently: members of an unexpected type are skipped or read
// as empty text, and nothing throws. A parameter given as a plain string is a type without a name.
SignatureParts structured_signature(const nlohmann::json& doc) {
  SignatureParts out;
  if (auto it = doc.find("params"); it != doc.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (p.is_string()) {
        out.params.push_back({{}, p.get<std::string>(), {}});
      } else if (p.is_object()) {
        auto member = [&](const char* key) {
          auto m = p.find(key);
          return m != p.end() && m->is_string() ? m->get<std::string>() : std::string();
        };
        out.params.push_back({member("name"), member("type"), {}});
      }
    }
  }
  if (auto it = doc.find("returns"); it != doc.end()) {
    if (it->is_string()) {
      out.returns = it->get<std::string>();
    } else if (it->is_array()) {
      std::vector<std::string> texts;
      for (const auto& r : *it) {
        if (r.is_string()) {
          texts.push_back(r.get<std::string>());
        } else if (r.is_object()) {
          if (auto t = r.find("type"); t != r.end() && t->is_string()) texts.push_back(t->get<std::string>());
        }
      }
      // One return type stands bare and several are joined in parentheses: ["int", "error"]
      // becomes "(int, error)".
      if (texts.size() == 1) {
        out.returns = texts[0];
      } else if (texts.size() > 1) {
        std::string joined;
        for (const auto& t : texts) joined += (joined.empty() ? "" : ", ") + t;
        out.returns = "(" + joined + ")";
      }
    }
  }
  return out;
}

// A byte of 0x80 or more belongs to a non-ASCII character and is taken as a possible letter. The
// cast to unsigned char is required, since std::isalpha is undefined for negative values.
bool is_ident_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

}  // namespace

// Accepts two forms, a JSON object or the signature as source text. From "def f(b: int) -> str" it
// reads the parameter b of type int and the return type "str". Text without a closed parameter
// list gives empty parts, not an error.
SignatureParts read_signature(std::string_view signature) {
  const std::string_view s = trim_unicode(signature);
  if (s.empty()) return {};
  if (s.front() == '{') {
    // Parsing runs with exceptions switched off, so bad JSON gives a discarded value. Text that
    // starts with "{" but is no JSON object then falls through to the reading as source text.
    const auto doc = nlohmann::json::parse(s.begin(), s.end(), nullptr, false);
    if (!doc.is_discarded() && doc.is_object()) return structured_signature(doc);
  }
  std::size_t open = s.find('(');
  if (open == std::string_view::npos || open + 1 >= s.size()) return {};
  auto close = closing_paren(s, open);
  if (!close) return {};
  // A Go method's first group is its receiver: "func (g *Group) Do(key string)".
  if (trim_unicode(s.substr(0, open)) == "func") {
    const std::string_view rest = trim_unicode(s.substr(*close + 1));
    // A name after the first group shows that the group was a receiver. For "func (g *Group)
    // Do(key string)" the rest starts with "Do", so the search moves on to the second "(" and the
    // parameters come from "key string". If the rest starts with "(", that is a return list and
    // the first group stays the parameter list.
    if (!rest.empty() && is_ident_start(rest.front())) {
      open = s.find('(', *close + 1);
      if (open == std::string_view::npos || open + 1 >= s.size()) return {};
      close = closing_paren(s, open);
      if (!close) return {};
    }
  }
  SignatureParts out;
  // Drops the mark between the parameters and the return type, "->" or ":", as different languages
  // write it. A signature that ends at the parenthesis leaves an empty return text.
  std::string_view ret = trim_unicode(s.substr(*close + 1));
  while (starts_with(ret, "->")) ret.remove_prefix(2);
  while (starts_with(ret, ":")) ret.remove_prefix(1);
  out.returns = trimmed(ret);
  for (std::string_view piece : split_params(s.substr(open + 1, *close - open - 1))) {
    piece = trim_unicode(piece);
    if (!piece.empty()) out.params.push_back(plain_param(piece));
  }
  return out;
}

// Fills in descriptions in place by finding doc lines that begin with a parameter name. For "-
// key: the cache key" the bullet is removed, "key" is looked up, the colon is removed and "the
// cache key" is stored. Parameters without a name cannot match, and if two share a name the later
// one receives the text.
void read_param_descriptions(std::string_view doc, std::vector<FlowParam>& params) {
  if (doc.empty() || params.empty()) return;
  std::unordered_map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < params.size(); ++i)
    if (!params[i].name.empty()) by_name[params[i].name] = i;
  if (by_name.empty()) return;
  // Repeats until no mark matches, so runs such as "**" go as a whole. Each round removes at least
  // one byte, which makes the loop end.
  auto strip_leading = [](std::string_view& t, std::initializer_list<std::string_view> marks) {
    for (bool again = true; again;) {
      again = false;
      for (auto m : marks)
        if (starts_with(t, m)) {
          t.remove_prefix(m.size());
          again = true;
        }
    }
  };
  auto ltrim = [](std::string_view t) {
    std::size_t pos = 0;
    while (pos < t.size()) {
      std::size_t next = pos;
      if (!is_space(tavro::fs::decode_utf8(t, next))) break;
      pos = next;
    }
    return t.substr(pos);
  };
  // The decoding below walks whole characters, so invalid bytes are replaced first. The name and
  // rest views point into the list of lines, which the range loop keeps alive.
  const std::string text = tavro::fs::lossy_utf8(doc);
  for (std::string_view line : split_lines(text)) {
    line = trim_unicode(line);
    strip_leading(line, {"*", "\xE2\x80\xA2", "-"});
    line = ltrim(line);
    if (line.empty()) continue;
    std::string_view name;
    std::string_view rest;
    // A name in backticks is taken as written up to the closing one; a line without a closing
    // backtick is skipped. A bare name ends at the first character that is no letter, digit or
    // underscore.
    if (line.front() == '`') {
      const std::size_t end = line.find('`', 1);
      if (end == std::string_view::npos) continue;
      name = line.substr(1, end - 1);
      rest = ltrim(line.substr(end + 1));
    } else {
      std::size_t pos = 0;
      while (pos < line.size()) {
        std::size_t next = pos;
        const char32_t c = tavro::fs::decode_utf8(line, next);
        if (c != U'_' && !u_isalnum(static_cast<UChar32>(c))) break;
        pos = next;
      }
      if (pos == 0) continue;
      name = line.substr(0, pos);
      rest = ltrim(line.substr(pos));
    }
    const auto it = by_name.find(std::string(name));
    if (it == by_name.end()) continue;
    strip_leading(rest, {":", "-", "\xE2\x80\x93", "\xE2\x80\x94"});
    const std::string description = trimmed(rest);
    // The first line with text for a parameter wins; later mentions of the same name do not
    // replace it.
    if (!description.empty() && params[it->second].description.empty()) params[it->second].description = description;
  }
}

// Builds the graph from three reads: the symbol itself, its calls and the callees' docs. A symbol
// that is not found or not readable gives none, while a failure in the later reads is an error, so
// a graph is not returned with calls or docs silently missing.
AppResult<std::optional<FlowGraph>> graph_for_symbol(std::int64_t project_id, std::string_view qname) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  auto header = run(s, kFlowHeader, {id_value(project_id), text_value(qname)});
  if (!header || header->empty()) return std::optional<FlowGraph>();
  FlowGraph g;
  std::int64_t id = 0;
  try {
    const Row& r = (*header)[0];
    id = integer(r[0]);
    g.qname = text(r[1]);
    g.display_name = text(r[2]);
    g.kind = text(r[3]);
    g.signature = text(r[4]);
    g.doc = text(r[5]);
  } catch (const ColumnError&) {
    return std::optional<FlowGraph>();
  }
  // The order matters: the descriptions are matched against the parameter names, so params must be
  // filled before the doc is read.
  auto sig = read_signature(g.signature);
  g.params = std::move(sig.params);
  g.returns = std::move(sig.returns);
  read_param_descriptions(g.doc, g.params);

  auto rows = run(s, kFlowCalls, {id_value(project_id), id_value(id)});
  if (!rows) return unexpected(std::move(rows).error());
  auto calls = read_rows<FlowCall>(*rows, [](const Row& r) { return FlowCall{text(r[0]), integer(r[1]), std::nullopt}; });
  if (!calls) return unexpected(std::move(calls).error());
  std::unordered_set<std::string> seen;
  // The rows arrive by call offset, so the entry kept for a repeated callee is its first call. The
  // set holds its own copy of the name, which is why the call can be moved away afterwards.
  for (auto& c : *calls)
    if (seen.insert(c.callee).second) g.calls.push_back(std::move(c));
  if (!g.calls.empty()) {
    std::vector<std::string> paths(seen.begin(), seen.end());
    // Sorting makes the list parameter the same for the same set of callees, whatever order the
    // hash set yields.
    std::sort(paths.begin(), paths.end());
    auto docs = run(s, kCalleeDocs, {id_value(project_id), store::Param(std::move(paths))});
    if (!docs) return unexpected(std::move(docs).error());
    auto pairs = read_rows<std::pair<std::string, std::string>>(
        *docs, [](const Row& r) { return std::pair(text(r[0]), text(r[1])); });
    if (!pairs) return unexpected(std::move(pairs).error());
    std::unordered_map<std::string, std::string> doc_of;
    // Several symbols can share a path and the rows come by ascending id, so the highest id with a
    // non-empty doc decides. Empty docs are passed over and cannot erase an earlier one.
    for (auto& [path, doc] : *pairs)
      if (!doc.empty()) doc_of[path] = std::move(doc);
    for (auto& c : g.calls)
      if (auto it = doc_of.find(c.callee); it != doc_of.end()) c.doc = it->second;
  }
  return std::optional(std::move(g));
}

// ---- siblings ----

namespace {

constexpr const char* kSelectedSymbol =
    "SELECT id, COALESCE(body_hash, ''), COALESCE(token_hash, '') FROM symbols WHERE project_id = $1 "
    "AND object_path = $2 ORDER BY id LIMIT 1";
constexpr const char* kCloneGroups =
    "SELECT DISTINCT cluster_id, kind FROM clones WHERE project_id = $1 AND symbol_id = $2 ORDER BY cluster_id, kind";
// A symbol may appear more than once in a group, so MAX keeps its highest confidence on a single
// row for each path. siblings_for then takes the highest over all rows for the cluster.
constexpr const char* kCloneMembers =
    "SELECT s.object_path, COALESCE(NULLIF(s.display_name, ''), s.name) AS dname, bs.rel_path, "
    "COALESCE(sc.combined_score, 0.0) AS sc, COALESCE(MAX(cl.confidence), 0.0) AS conf "
    "FROM clones cl JOIN symbols s ON s.id = cl.symbol_id AND s.project_id = cl.project_id "
    "LEFT JOIN branch_symbols bs ON bs.symbol_id = s.id AND bs.project_id = s.project_id "
    "AND ($4 IS NULL OR bs.branch_id = $4) "
    "LEFT JOIN scores sc ON sc.symbol_id = s.id AND sc.project_id = s.project_id "
    "WHERE cl.project_id = $1 AND cl.cluster_id = $2 AND cl.kind = $3 "
    "GROUP BY s.id, s.object_path, s.display_name, s.name, bs.rel_path, sc.combined_score "
    "ORDER BY sc DESC, dname ASC, s.id ASC";

// A column name cannot be bound as a parameter, so it is spliced in; it comes from the two
// literals here and not from input. The selected symbol sorts first, then the highest score.
// Symbols without a place on the branch drop out through the inner join.
std::string hash_cluster_sql(HashColumn column) {
  const std::string x = column == HashColumn::Body ? "body_hash" : "token_hash";
  return "SELECT s.object_path, COALESCE(NULLIF(s.display_name, ''), s.name) AS dname, bs.rel_path, "
         "COALESCE(sc.combined_score, 0.0) AS sc FROM symbols s "
         "JOIN branch_symbols bs ON bs.symbol_id = s.id AND bs.project_id = s.project_id "
         "AND ($3 IS NULL OR bs.branch_id = $3) "
         "LEFT JOIN scores sc ON sc.symbol_id = s.id AND sc.project_id = s.project_id "
         "WHERE s.project_id = $1 AND s." + x + " = $2 AND s." + x + " <> '' "
         "GROUP BY s.id, s.object_path, s.display_name, s.name, bs.rel_path, sc.combined_score "
         "ORDER BY CASE WHEN s.object_path = $4 THEN 0 ELSE 1 END, sc DESC, dname ASC, s.id ASC";
}

// Both hash clusters in one statement: the body-hash members (0), then the
// token-hash members (1), each in the order of hash_cluster_sql.
constexpr const char* kHashClusters =
    "SELECT which, id, object_path, dname, rel_path, sc FROM (SELECT 0 AS which, s.id, s.object_path, COALESCE(NULLIF(s.display_name, ''), s.name) AS dname, bs.rel_path, "
    "COALESCE(sc.combined_score, 0.0) AS sc FROM symbols s "
    "JOIN branch_symbols bs ON bs.symbol_id = s.id AND bs.project_id = s.project_id "
    "AND ($4 IS NULL OR bs.branch_id = $4) "
    "LEFT JOIN scores sc ON sc.symbol_id = s.id AND sc.project_id = s.project_id "
    "WHERE s.project_id = $1 AND s.body_hash = $2 AND s.body_hash <> '' "
    "GROUP BY s.id, s.object_path, s.display_name, s.name, bs.rel_path, sc.combined_score "
    "UNION ALL "
    "SELECT 1 AS which, s.id, s.object_path, COALESCE(NULLIF(s.display_name, ''), s.name) AS dname, bs.rel_path, "
    "COALESCE(sc.combined_score, 0.0) AS sc FROM symbols s "
    "JOIN branch_symbols bs ON bs.symbol_id = s.id AND bs.project_id = s.project_id "
    "AND ($4 IS NULL OR bs.branch_id = $4) "
    "LEFT JOIN scores sc ON sc.symbol_id = s.id AND sc.project_id = s.project_id "
    "WHERE s.project_id = $1 AND s.token_hash = $3 AND s.token_hash <> '' "
    "GROUP BY s.id, s.object_path, s.display_name, s.name, bs.rel_path, sc.combined_score) m "
    "ORDER BY which, CASE WHEN object_path = $5 THEN 0 ELSE 1 END, sc DESC, dname ASC, id ASC";

// Reads the first four columns and ignores the rest, so a statement may add columns after them, as
// kCloneMembers does with the confidence.
SiblingMember member_of(const Row& r) {
  return SiblingMember{text(r[0]), text(r[1]), opt_text(r[2]), static_cast<float>(real(r[3]))};
}

// The cluster of one hash from its members in order: none unless the selected
// symbol and at least one other are in it.
std::optional<SiblingCluster> hash_cluster_of(std::vector<SiblingMember> members, std::string_view qname,
                                              HashColumn column, std::string_view hash, float confidence) {
  // Rows are folded by name before the size is tested: the rows a, a, b with a selected make the
  // cluster {a, b}, while a, a alone has no other member and gives none. The name must be compared
  // before the member is moved into the cluster.
  bool selected = false;
  std::unordered_set<std::string> seen;
  SiblingCluster cluster;
  for (auto& m : members) {
    selected = selected || m.qname == qname;
    if (seen.insert(m.qname).second) cluster.members.push_back(std::move(m));
  }
  if (cluster.members.size() < 2 || !selected) return std::nullopt;
  const std::string kind = column == HashColumn::Body ? "type1" : "type2";
  cluster.cluster_id = kind + ":" + std::string(hash);
  cluster.label = clone_kind_label(kind);
  cluster.confidence = confidence;
  return cluster;
}

}  // namespace

// Compares without regard to ASCII case: "AST" gives "Type-2" and an empty kind gives "Sibling".
// An unknown kind is shown in lower case with a capital first letter, so "WINDOW" becomes
// "Window".
std::string clone_kind_label(std::string_view kind) {
  if (kind.empty()) return "Sibling";
  std::string lower(kind);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static const std::vector<std::pair<std::vector<std::string_view>, const char*>> kLabels = {
      {{"t1", "type1", "type-1", "token", "tokens"}, "Type-1"},
      {{"t2", "ast", "type2", "type-2"}, "Type-2"},
      {{"block", "blocks", "fragment"}, "Block"},
      {{"vec", "embed", "embedding", "semantic"}, "Semantic"},
  };
  for (const auto& [kinds, label] : kLabels)
    if (std::find(kinds.begin(), kinds.end(), lower) != kinds.end()) return label;
  // The first character upper-cased in full ("ß" becomes "SS").
  const std::string text = tavro::fs::lossy_utf8(lower);
  std::size_t pos = 0;
  (void)tavro::fs::decode_utf8(text, pos);
  icu::UnicodeString first = icu::UnicodeString::fromUTF8(text.substr(0, pos));
  std::string out;
  first.toUpper().toUTF8String(out);
  return out + text.substr(pos);
}

AppResult<std::optional<SiblingCluster>> hash_sibling_cluster(store::Store& s, std::int64_t project_id,
                                                              std::string_view qname, HashColumn column,
                                                              std::string_view hash, std::optional<std::int64_t> branch,
                                                              float confidence) {
  // Symbols without a hash share the empty value and are no clones of each other, so an empty hash
  // is answered without a query.
  if (hash.empty()) return std::optional<SiblingCluster>();
  auto rows = run(s, hash_cluster_sql(column),
                  {id_value(project_id), text_value(hash), branch_value(branch), text_value(qname)});
  if (!rows) return unexpected(std::move(rows).error());
  auto members = read_rows<SiblingMember>(*rows, member_of);
  if (!members) return unexpected(std::move(members).error());
  return hash_cluster_of(std::move(*members), qname, column, hash, confidence);
}

AppResult<std::vector<SiblingCluster>> hash_sibling_clusters(store::Store& s, std::int64_t project_id,
                                                             std::string_view qname, std::string_view body_hash,
                                                             std::string_view token_hash,
                                                             std::optional<std::int64_t> branch) {
  // The names are sorted so that two clusters compare as sets, whatever order their members have.
  auto member_key = [](const SiblingCluster& c) {
    std::vector<std::string> key;
    for (const auto& m : c.members) key.push_back(m.qname);
    std::sort(key.begin(), key.end());
    return key;
  };
  std::vector<SiblingCluster> out;
  if (body_hash.empty() && token_hash.empty()) return out;
  // One round trip fetches both clusters; the first column tells them apart, with 0 for the body
  // hash and 1 for the token hash. If just one hash is empty, its half of the statement yields no
  // rows.
  auto rows = run(s, kHashClusters,
                  {id_value(project_id), text_value(body_hash), text_value(token_hash), branch_value(branch),
                   text_value(qname)});
  if (!rows) return unexpected(std::move(rows).error());
  std::array<std::vector<SiblingMember>, 2> members;
  try {
    for (const Row& r : *rows) {
      const std::int64_t which = integer(r[0]);
      members[which == 0 ? 0 : 1].push_back(
          SiblingMember{text(r[2]), text(r[3]), opt_text(r[4]), static_cast<float>(real(r[5]))});
    }
  } catch (const ColumnError& e) {
    return unexpected(AppError::query(e.display()));
  } catch (const std::exception& e) {
    return unexpected(AppError::query(e.what()));
  }
  auto c1 = hash_cluster_of(std::move(members[0]), qname, HashColumn::Body, body_hash, 1.0F);
  std::vector<std::string> key1;
  if (c1) {
    key1 = member_key(*c1);
    out.push_back(std::move(*c1));
  }
  auto c2 = hash_cluster_of(std::move(members[1]), qname, HashColumn::Token, token_hash, 0.92F);
  // A token cluster with the same names as the body cluster adds nothing and is dropped. Body {a,
  // b} with token {a, b} gives one cluster at 1.0; with token {a, b, c} both are returned, the
  // second at 0.92.
  if (c2 && (out.empty() || member_key(*c2) != key1)) out.push_back(std::move(*c2));
  return out;
}

// Prefers the clone groups stored by the index and falls back to equal hashes when there are none.
// A symbol that cannot be found or read gives an empty list.
AppResult<std::vector<SiblingCluster>> siblings_for(std::int64_t project_id, std::string_view qname) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  const auto branch = current_branch_id(s, project_id);
  auto selected = run(s, kSelectedSymbol, {id_value(project_id), text_value(qname)});
  if (!selected || selected->empty()) return std::vector<SiblingCluster>();
  std::int64_t id = 0;
  std::string body_hash;
  std::string token_hash;
  try {
    id = integer((*selected)[0][0]);
    body_hash = text((*selected)[0][1]);
    token_hash = text((*selected)[0][2]);
  } catch (const ColumnError&) {
    return std::vector<SiblingCluster>();
  }
  auto groups = run(s, kCloneGroups, {id_value(project_id), id_value(id)});
  if (!groups) return unexpected(std::move(groups).error());
  std::vector<SiblingCluster> clusters;
  for (const auto& g : *groups) {
    std::string cluster_id;
    std::string kind;
    try {
      cluster_id = text(g[0]);
      kind = text(g[1]);
    } catch (const ColumnError&) {
      // A group whose id or kind cannot be read is skipped and the others are still shown; an
      // unreadable member row below ends the call with an error.
      continue;
    }
    auto rows = run(s, kCloneMembers, {id_value(project_id), text_value(cluster_id), text_value(kind), branch_value(branch)});
    if (!rows) return unexpected(std::move(rows).error());
    double confidence = 0.0;
    std::unordered_set<std::string> seen;
    SiblingCluster cluster{cluster_id, clone_kind_label(kind), {}, 0.0F};
    try {
      for (const auto& r : *rows) {
        // The cluster gets the highest confidence of its rows, taken before repeated names are
        // folded, so a dropped row still counts. With rows of 0.8 and 0.95 the cluster has 0.95.
        confidence = std::max(confidence, real(r[4]));
        SiblingMember m = member_of(r);
        if (seen.insert(m.qname).second) cluster.members.push_back(std::move(m));
      }
    } catch (const ColumnError& e) {
      return unexpected(AppError::query(e.display()));
    } catch (const std::exception& e) {
      return unexpected(AppError::query(e.what()));
    }
    if (cluster.members.empty()) continue;
    cluster.confidence = static_cast<float>(confidence);
    clusters.push_back(std::move(cluster));
  }
  // The sort is stable, so groups of equal confidence keep the order by cluster id and kind from
  // the query.
  std::stable_sort(clusters.begin(), clusters.end(),
                   [](const SiblingCluster& a, const SiblingCluster& b) { return a.confidence > b.confidence; });
  // The fallback results are not sorted again; they already come with the body cluster before the
  // token cluster.
  if (clusters.empty()) {
    auto by_hash = hash_sibling_clusters(s, project_id, qname, body_hash, token_hash, branch);
    if (!by_hash) return by_hash;
    clusters = std::move(*by_hash);
  }
  // The index may keep a branch's paths absolute; members name theirs
  // relative to the project root.
  for (auto& c : clusters)
    for (auto& m : c.members)
      if (m.rel_path) m.rel_path = relativize_to_project(s, project_id, *m.rel_path);
  return clusters;
}

// ---- git activity ----

namespace {

constexpr const char* kHasHistory =
    "SELECT COUNT(*) FROM temporal_lineage_ticks t JOIN temporal_lineages l ON l.id = t.lineage_id "
    "WHERE t.project_id = $1 AND l.name = 'main'";
// A commit without a commit time uses its author time, and 0 when both are missing. Grouping by
// the change id lists a commit once even if it touched the file under both path forms.
constexpr const char* kRecentCommits =
    "SELECT COALESCE(tc.git_sha, ''), tc.actor_name, COALESCE(tc.committed_at, tc.authored_at, 0) AS ts, "
    "COALESCE(tc.subject, '') FROM temporal_changes tc JOIN temporal_file_changes fc ON fc.change_id = tc.id "
    "WHERE tc.project_id = $1 AND fc.path IN ($2, $3) "
    "GROUP BY tc.id, tc.git_sha, tc.actor_name, tc.committed_at, tc.authored_at, tc.subject "
    "ORDER BY ts DESC, tc.id DESC LIMIT $4";
constexpr const char* kActivity =
    "SELECT COALESCE(tc.committed_at, tc.authored_at, 0) AS ts FROM temporal_changes tc "
    "JOIN temporal_file_changes fc ON fc.change_id = tc.id WHERE tc.project_id = $1 AND fc.path IN ($2, $3) "
    "AND COALESCE(tc.committed_at, tc.authored_at, 0) >= $4 GROUP BY tc.id, ts";
// Stored paths are absolute while the views ask by the project-relative
// path: the file is found by either form, the given one first.
constexpr const char* kFileId =
    "SELECT id FROM files WHERE project_id = $1 AND path IN ($2, $3) "
    "ORDER BY CASE WHEN path = $2 THEN 0 ELSE 1 END LIMIT 1";
// A pair is stored once with its two files in either position, so both columns are searched and
// CASE picks the one that is not $1. Here $1 is the file id and $2 the project, unlike in the
// other statements.
constexpr const char* kCoChange =
    "SELECT f.path, p.score, p.last_seen FROM co_change_pairs p JOIN files f "
    "ON f.id = CASE WHEN p.file_a_id = $1 THEN p.file_b_id ELSE p.file_a_id END "
    "WHERE p.project_id = $2 AND (p.file_a_id = $1 OR p.file_b_id = $1) ORDER BY p.score DESC, f.path LIMIT $3";
constexpr const char* kLastAuthor =
    "SELECT g.last_author FROM git_signals g JOIN files f ON f.id = g.file_id "
    "WHERE f.project_id = $1 AND f.path IN ($2, $3) ORDER BY CASE WHEN f.path = $2 THEN 0 ELSE 1 END LIMIT 1";

// Seconds in a day. Days are cut by plain division of unix time, so they begin at midnight UTC and
// not at local midnight.
constexpr std::int64_t kDay = 86400;

// Trims white space and keeps at most eight characters; a shorter or empty hash is returned as it
// is.
std::string short_sha(std::string_view sha) {
  std::size_t a = 0;
  std::size_t b = sha.size();
  while (a < b && std::isspace(static_cast<unsigned char>(sha[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(sha[b - 1]))) --b;
  return std::string(sha.substr(a, std::min<std::size_t>(8, b - a)));
}

}  // namespace

// A failed query reads as no history; the error is left for a store that does not open.
AppResult<bool> project_has_git_history(std::int64_t project_id) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  auto rows = run(*open->store, kHasHistory, {id_value(project_id)});
  if (!rows || rows->empty()) return false;
  try {
    return integer((*rows)[0][0]) > 0;
  } catch (const ColumnError&) {
    return false;
  }
}

AppResult<std::vector<CommitRow>> file_recent_commits(std::int64_t project_id, std::string_view path,
                                                      std::uint32_t limit) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  const std::string relative = relativize_to_project(s, project_id, path);
  auto rows = run(s, kRecentCommits,
                  {id_value(project_id), text_value(path), text_value(relative), store::Param(static_cast<std::int64_t>(limit))});
  if (!rows) return unexpected(std::move(rows).error());
  return read_rows<CommitRow>(*rows, [](const Row& r) {
    auto author = opt_text(r[1]);
    // An empty author is turned into none, so the view has one case of a missing name to handle.
    if (author && author->empty()) author.reset();
    return CommitRow{short_sha(text(r[0])), std::move(author), integer(r[2]), text(r[3])};
  });
}

AppResult<std::vector<ActivityBucket>> file_activity(std::int64_t project_id, std::string_view path,
                                                     std::uint32_t days) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 would give a negative time, for which the remainder used to find the
  // day's start would round the wrong way.
  return file_activity_at(project_id, path, days, std::max<std::int64_t>(now, 0));
}

// Takes the current time as a parameter, so the result depends on the store and the arguments
// alone. `now` is expected to be 0 or more, as file_activity ensures.
AppResult<std::vector<ActivityBucket>> file_activity_at(std::int64_t project_id, std::string_view path,
                                                        std::uint32_t days, std::int64_t now) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  const std::int64_t today = now - now % kDay;
  // The window ends with today, so it reaches back days - 1 whole days. For now = 1000000 and 7
  // days, today is 950400 and first is 950400 - 604800 + 86400 = 432000.
  const std::int64_t first = today - std::max<std::int64_t>(days, 1) * kDay + kDay;
  const std::string relative = relativize_to_project(s, project_id, path);
  auto rows = run(s, kActivity, {id_value(project_id), text_value(path), text_value(relative), id_value(first)});
  if (!rows) return unexpected(std::move(rows).error());
  auto times = read_rows<std::int64_t>(*rows, [](const Row& r) { return integer(r[0]); });
  if (!times) return unexpected(std::move(times).error());
  // A bucket is made for each day up front, so days without commits appear with 0. With 0 days the
  // list is empty, and the index test below keeps commits of today from being written into it.
  std::vector<ActivityBucket> out(days);
  for (std::uint32_t i = 0; i < days; ++i) out[i].day_start = first + static_cast<std::int64_t>(i) * kDay;
  for (const std::int64_t ts : *times) {
    // The query gives 0 for a commit without any time, so such a commit cannot be placed on a day.
    // Commits dated after today are left out below.
    if (ts < 1) continue;
    const std::int64_t day = ts - ts % kDay;
    if (day < first || day > today) continue;
    // With first = 432000, a commit at 700000 belongs to the day 691200 and lands in bucket
    // (691200 - 432000) / 86400 = 3.
    const auto i = static_cast<std::size_t>((day - first) / kDay);
    if (i < out.size()) sat::increment(out[i].commits);
  }
  return out;
}

// Works in two steps because pairs are stored by file id: the path is resolved to an id first. A
// file that is not indexed gives an empty list.
AppResult<std::vector<CoChangeFile>> file_co_change(std::int64_t project_id, std::string_view path,
                                                    std::uint32_t limit) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  const PathPair pair = path_query_pair(s, project_id, path);
  auto file = run(s, kFileId, {id_value(project_id), text_value(pair.given), text_value(pair.other)});
  if (!file || file->empty()) return std::vector<CoChangeFile>();
  std::int64_t file_id = 0;
  try {
    file_id = integer((*file)[0][0]);
  } catch (const ColumnError&) {
    return std::vector<CoChangeFile>();
  }
  auto rows = run(s, kCoChange, {id_value(file_id), id_value(project_id), store::Param(static_cast<std::int64_t>(limit))});
  if (!rows) return unexpected(std::move(rows).error());
  // The other files as the views name them: relative to the project root.
  const auto root = project_root(s, project_id);
  return read_rows<CoChangeFile>(*rows, [&](const Row& r) {
    std::string other = text(r[0]);
    // A path that is not below the root, or any path when the root is unknown, is returned as
    // stored.
    if (auto rest = root ? strip_root(fs::path(*root), fs::path(other)) : std::nullopt)
      other = rest->lexically_normal().generic_string();
    return CoChangeFile{std::move(other), real(r[1]), opt_int(r[2])};
  });
}

// An unknown file, a failed query and a missing author all come back as none.
AppResult<std::optional<std::string>> file_last_author(std::int64_t project_id, std::string_view path) {
  auto open = open_store();
  if (!open) return unexpected(std::move(open).error());
  store::Store& s = *open->store;
  const PathPair pair = path_query_pair(s, project_id, path);
  auto rows = run(s, kLastAuthor, {id_value(project_id), text_value(pair.given), text_value(pair.other)});
  if (!rows || rows->empty()) return std::optional<std::string>();
  try {
    return opt_text((*rows)[0][0]);
  } catch (const ColumnError&) {
    return std::optional<std::string>();
  }
}

}  // namespace tavro::app
