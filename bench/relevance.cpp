// Does search find what people ask for? Intent queries with the symbol each
// should find, over fresh indexes of two real trees (the Go standard library
// and Django), answered by `tavro search Q --json` (lexical: no model) and by
// a plain BM25 written here as the reference, with hit@1, hit@5, hit@10 and
// MRR for both; then Django's ambiguity scores and, given an older binary,
// its answers and the search speed of both binaries, interleaved.
//
//   tavro-bench-relevance [--old OLD_TAVRO] [--rounds N] [--dump FOLDER] [TAVRO_BINARY]
//
// --dump writes each tree's symbol rows (id, name, name_expanded, object
// path, signature, doc, is_test, token hash; tab-separated, with "\\", "\\t"
// and "\\n" escaped) to FOLDER/0.tsv (Go) and FOLDER/1.tsv (Django), for
// looking into a ranking.
//
// Query sets: relevance_go.txt and relevance_django.txt next to this file,
// "query<TAB>expected", the expected symbol matched against the end of each
// hit's object path. The speed rounds use search_queries.txt (Go) and the
// Django set. The BM25 reference (k1 1.2, b 0.75) scores every non-test
// symbol of the new index over its name split into words plus its doc, with
// the words of search's whole-word list dropped; twins (one object path) count
// once, at their best score, as in search.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tavro/retrieve/search.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/identifier.hpp"
#include "process_timing.hpp"

namespace {

using namespace tavro::bench;

namespace fs = std::filesystem;

// Also passed to `tavro search` as its limit and used to cut the BM25 hits, so both sides are
// judged over lists of the same depth. Quality compares ranks with a literal 10, so a smaller
// value here would narrow what hit@10 counts.
constexpr std::size_t kDepth = 10;  // hits judged per query

// std::exit does not unwind the callers, so the removal at the end of main is skipped and the
// scratch folder stays on disk after a failure.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "tavro-bench-relevance: %s\n", message.c_str());
  std::exit(1);
}

// `expected` is empty when the line had no tab; the speed rounds read `text` alone.
struct Query {
  std::string text;
  std::string expected;
};

// Blank lines are skipped. A file that cannot be opened yields no lines, so it ends in the same
// failure as an empty one.
std::vector<Query> read_queries(const fs::path& file) {
  std::vector<Query> queries;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    // Without a tab, `tab` is npos and substr(0, npos) takes the whole line as the query.
    queries.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
  }
  if (queries.empty()) fail("no queries in " + file.string());
  return queries;
}

// The suffix has to start at a "/" or "." boundary: "Open" matches "os.Open" but not "os.ReOpen".
bool matches(const std::string& object_path, const std::string& expected) {
  return object_path == expected || object_path.ends_with("/" + expected) || object_path.ends_with("." + expected);
}

// 1-based rank of the first matching hit, 0 when none of them matches.
std::size_t rank_of(const std::vector<std::string>& hits, const std::string& expected) {
  for (std::size_t i = 0; i < hits.size() && i < kDepth; ++i) {
    if (matches(hits[i], expected)) return i + 1;
  }
  return 0;
}

// Running totals for one searcher over one query set. Ranks 1, 4 and 0 give hit@1 1/3, hit@5 2/3
// and an MRR of (1 + 0.25 + 0) / 3 = 0.417.
struct Quality {
  int at1 = 0;
  int at5 = 0;
  int at10 = 0;
  double reciprocal = 0;
  int queries = 0;

  // A miss (rank 0) still raises `queries`, so it pulls down every ratio. A hit counts in each
  // band that holds it: rank 3 adds to at5 and at10 but not to at1.
  void add(std::size_t rank) {
    ++queries;
    if (rank == 0) return;
    at1 += rank <= 1 ? 1 : 0;
    at5 += rank <= 5 ? 1 : 0;
    at10 += rank <= 10 ? 1 : 0;
    reciprocal += 1.0 / static_cast<double>(rank);
  }
  double mrr() const { return queries == 0 ? 0.0 : reciprocal / queries; }
};

void print_quality(const char* label, const Quality& q) {
  std::printf("  %-22s hit@1 %2d/%d  hit@5 %2d/%d  hit@10 %2d/%d (%3.0f%%)  MRR %.3f\n", label, q.at1, q.queries,
              q.at5, q.queries, q.at10, q.queries, 100.0 * q.at10 / std::max(q.queries, 1), q.mrr());
}

// A data folder of its own per binary and tree.
struct Home {
  fs::path folder;
  // The variable belongs to the whole process and is inherited by spawned children, so the last
  // use() wins. It has to be called before each spawn or store open that is meant for this home.
  void use() const { setenv("TAVRO_HOME", folder.c_str(), 1); }
};

// A file that cannot be read comes back as an empty string, not as an error.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The object paths `tavro search` answers with, best first.
std::vector<std::string> search_hits(const std::string& program, const Home& home, const fs::path& tree,
                                     const std::string& query, const fs::path& scratch) {
  home.use();
  // One file serves every search: timed_run opens it with O_TRUNC, so an earlier answer never
  // shows through a shorter one.
  const fs::path out = scratch / "search.json";
  const std::string limit = std::to_string(kDepth);
  // ChildStreams keeps its default last_good_status of 0, so any other exit status ends the
  // benchmark instead of counting as a miss.
  if (timed_run(program, {"search", query, "--json", "--limit", limit}, tree, {.out = out}) < 0) {
    fail(program + " search failed: " + query);
  }
  std::vector<std::string> hits;
  const nlohmann::json answer = nlohmann::json::parse(slurp(out));
  // The order of the answer is kept, because rank_of takes the position in this list as the rank.
  for (const auto& hit : answer["data"]) hits.push_back(hit["qname"]);
  return hits;
}

// open_default takes no folder, so the home is chosen through the environment just before the
// call.
tavro::store::Store open_store(const Home& home) {
  home.use();
  auto store = tavro::store::Store::open_default();
  if (!store) fail("open store: " + store.error().display());
  return std::move(*store);
}

// The store is local and closes on return, leaving the caller to open its own. Each home has its
// own index, so an id is to be used only with the home it was read from.
std::int64_t project_of(const Home& home, const fs::path& tree) {
  tavro::store::Store store = open_store(home);
  auto id = store.project_id_for(tree);
  // Two cases end here: the lookup itself failed, or it succeeded and found no project for the
  // tree.
  if (!id || !*id) fail("no project for " + tree.string());
  return **id;
}

// `project` is bound to $1, the only parameter, and Row's element types have to follow the order
// of the selected columns. All rows are held in memory at once.
template <class Row>
std::vector<Row> run_sql(tavro::store::Store& store, const std::string& sql, std::int64_t project) {
  auto rows = store.session().query<Row>(sql, {project});
  if (!rows) fail(sql + ": " + rows.error().display());
  return std::move(*rows);
}

// ---- the BM25 reference -----------------------------------------------------

bool is_stop_word(const std::string& word) {
  // The comparison is exact, so a word has to reach this point already in the list's lower-case
  // form to be dropped.
  const auto& list = tavro::retrieve::kFunctionWords;
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// The words of a text, function words left out: runs of letters and digits
// in lower case, or with `split` each piece split as an identifier is
// (camel case, snake case, digits).
std::vector<std::string> words_of(std::string_view text, bool split) {
  std::vector<std::string> words;
  std::string word;
  // Clears the word even when it is dropped, so a function word never runs into the next one. The
  // call after the loops catches a word that ends with the text.
  auto flush = [&] {
    if (!word.empty() && !is_stop_word(word)) words.push_back(word);
    word.clear();
  };
  if (split) {
    for (char c : tavro::store::expand_text(text)) {
      if (c == ' ') {
        flush();
      } else {
        word += c;
      }
    }
  } else {
    for (char c : text) {
      // Bytes from 0x80 up are kept so that UTF-8 letters outside ASCII stay inside their word;
      // the cast matters where char is signed, since such bytes would be negative. "ReadFile,
      // utf-8" gives "readfile", "utf" and "8".
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          static_cast<unsigned char>(c) >= 0x80) {
        word += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      } else {
        flush();
      }
    }
  }
  flush();
  return words;
}

// The constructor reads every symbol into memory and works out the word weights; search then needs
// no store, which lets judge close it before spawning other processes.
class Bm25 {
 public:
  // `split_doc`: the doc's identifiers are split into words like the name.
  Bm25(tavro::store::Store& store, std::int64_t project, bool split_doc) : split_doc_(split_doc) {
    // COALESCE turns a missing doc into an empty text. The order by id fixes the order of docs_,
    // and with it the order of equal scores in search.
    auto rows = run_sql<std::tuple<std::string, std::string, std::string>>(
        store,
        "SELECT object_path, name, COALESCE(doc, '') FROM symbols WHERE project_id = $1 AND "
        "is_test = 0 ORDER BY id",
        project);
    std::unordered_map<std::string, std::size_t> frequency;
    double total = 0;
    for (auto& [object_path, name, doc_text] : rows) {
      Doc doc{std::move(object_path), {}, 0};
      // The name is always split into its parts; only the doc follows split_doc_.
      std::vector<std::string> words = words_of(name, true);
      for (std::string& word : words_of(doc_text, split_doc_)) {
        words.push_back(std::move(word));
      }
      for (const std::string& word : words) ++doc.terms[word];
      // Counts repeats, unlike the number of keys in `terms`: "read the read" without "the" has
      // length 2 but one term.
      doc.length = static_cast<double>(words.size());
      total += doc.length;
      // Goes over distinct words, so a symbol adds one per word however often it repeats it: this
      // is the number of symbols holding the word, not its total uses.
      for (const auto& [word, count] : doc.terms) ++frequency[word];
      docs_.push_back(std::move(doc));
    }
    // With no symbols the average falls back to 1 instead of dividing zero by zero.
    average_ = docs_.empty() ? 1.0 : total / static_cast<double>(docs_.size());
    for (const auto& [word, n] : frequency) {
      const double N = static_cast<double>(docs_.size());
      // The 1 added inside the logarithm keeps even a word found everywhere above zero. With N =
      // 100, a word in 1 symbol weighs log(99.5 / 1.5 + 1) = 4.21, one in all 100 weighs log(0.5 /
      // 100.5 + 1) = 0.005.
      idf_[word] = std::log((N - static_cast<double>(n) + 0.5) / (static_cast<double>(n) + 0.5) + 1.0);
    }
  }

  std::size_t symbols() const { return docs_.size(); }

  // The best object paths for the query, twins once.
  std::vector<std::string> search(const std::string& query) const {
    constexpr double k1 = 1.2;
    constexpr double b = 0.75;
    std::vector<std::string> terms = words_of(query, split_doc_);
    std::sort(terms.begin(), terms.end());
    // unique removes only neighbours, hence the sort before it. A word repeated in the query then
    // scores once.
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    std::vector<std::pair<double, std::size_t>> scored;
    for (std::size_t i = 0; i < docs_.size(); ++i) {
      const Doc& doc = docs_[i];
      double score = 0;
      for (const std::string& term : terms) {
        const auto found = doc.terms.find(term);
        if (found == doc.terms.end()) continue;
        const double f = static_cast<double>(found->second);
        // For f = 2 and a doc of average length the factor is 4.4 / 3.2 = 1.375; at twice the
        // average length it falls to 4.4 / 4.1 = 1.07. at() cannot throw here, as each word held
        // by a doc was given a weight in the constructor.
        score += idf_.at(term) * f * (k1 + 1) / (f + k1 * (1 - b + b * doc.length / average_));
      }
      // Weights are positive, so this keeps exactly the symbols that share a term with the query.
      if (score > 0) scored.emplace_back(score, i);
    }
    // Stable, so equal scores stay in id order and repeated runs over one index give the same
    // ranks.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<std::string> hits;
    std::unordered_set<std::string> seen;
    for (const auto& [score, i] : scored) {
      // The list is already sorted, so the first symbol seen for a path carries the path's best
      // score.
      if (!seen.insert(docs_[i].object_path).second) continue;
      hits.push_back(docs_[i].object_path);
      // The cut comes after twins are dropped; cutting `scored` to kDepth first could leave fewer
      // distinct paths than that.
      if (hits.size() == kDepth) break;
    }
    return hits;
  }

 private:
  struct Doc {
    std::string object_path;
    std::map<std::string, std::size_t> terms;
    double length = 0;
  };
  bool split_doc_ = false;
  std::vector<Doc> docs_;
  std::unordered_map<std::string, double> idf_;
  double average_ = 1;
};

// ---- one tree -------------------------------------------------------------

struct Tree {
  const char* name;
  fs::path source;
  std::vector<Query> relevance;
  std::vector<Query> speed;
};

// The position in the list ties a binary to its home: binaries[b] goes with homes[b]. Entry 0 is
// the one whose index feeds the BM25 references and the dump.
struct Binary {
  const char* label;
  std::string program;
};

// Doubling the backslash keeps a literal "\t" in a doc distinct from an escaped tab. Carriage
// returns are dropped, so they cannot be restored from the dump.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

void dump(const Home& home, std::int64_t project, const fs::path& file) {
  tavro::store::Store store = open_store(home);
  const std::string sql =
      "SELECT id, name, COALESCE(name_expanded, ''), object_path, COALESCE(signature_structured, ''), "
      "COALESCE(doc, ''), is_test, COALESCE(token_hash, '') FROM symbols WHERE project_id = $1";
  std::vector<std::string> lines;
  auto read = store.session().each_row(sql, {project}, [&](const tavro::store::Cells& row) {
    std::string line;
    // The tab goes before each cell but the first, so a row has no leading or trailing separator.
    for (std::size_t c = 0; c < row.size(); ++c) line += (c ? "\t" : "") + escaped(row.display(c));
    lines.push_back(std::move(line));
    return true;
  });
  if (!read) fail(sql + ": " + read.error().display());
  // Opened only after the read succeeded, since opening truncates: a failed query leaves an
  // earlier dump as it was.
  std::ofstream out(file);
  for (const std::string& line : lines) out << line << '\n';
}

// Puts each relevance query to every binary and then to both references, ranking all answers with
// the same rank_of, so the printed figures compare directly.
void judge(const Tree& tree, const std::vector<Binary>& binaries, const std::vector<Home>& homes,
           const fs::path& scratch) {
  const std::int64_t project = project_of(homes[0], tree.source);
  // The store is closed again before the search processes open it.
  std::vector<std::pair<const char*, Bm25>> references;
  {
    tavro::store::Store store = open_store(homes[0]);
    references.emplace_back("BM25", Bm25(store, project, false));
    references.emplace_back("BM25 split", Bm25(store, project, true));
  }
  std::printf("%s: BM25 over %zu symbols\n", tree.name, references[0].second.symbols());
  std::vector<Quality> quality(binaries.size());
  std::vector<Quality> reference(references.size());
  auto show = [](const char* label, std::size_t rank, const std::vector<std::string>& hits) {
    // The temporary string from to_string lives until the printf call ends, so its c_str() is
    // valid there.
    std::printf("    %-10s rank %-2s first %s\n", label, rank ? std::to_string(rank).c_str() : "-",
                hits.empty() ? "(none)" : hits[0].c_str());
  };
  for (const Query& q : tree.relevance) {
    std::printf("  %-44s %s\n", q.text.c_str(), q.expected.c_str());
    for (std::size_t b = 0; b < binaries.size(); ++b) {
      const auto hits = search_hits(binaries[b].program, homes[b], tree.source, q.text, scratch);
      const std::size_t rank = rank_of(hits, q.expected);
      quality[b].add(rank);
      show(binaries[b].label, rank, hits);
    }
    for (std::size_t r = 0; r < references.size(); ++r) {
      const auto hits = references[r].second.search(q.text);
      const std::size_t rank = rank_of(hits, q.expected);
      reference[r].add(rank);
      show(references[r].first, rank, hits);
    }
  }
  for (std::size_t b = 0; b < binaries.size(); ++b) print_quality(binaries[b].label, quality[b]);
  for (std::size_t r = 0; r < references.size(); ++r) print_quality(references[r].first, reference[r]);
  for (std::size_t r = 0; r < references.size(); ++r) {
    // Always sets binaries[0] against the reference: an MRR of 0.6 against 0.4 prints 1.50. A
    // reference that found nothing prints 0.00 instead of dividing by zero.
    std::printf("  MRR ratio (tavro / %s): %.2f\n", references[r].first,
                reference[r].mrr() > 0 ? quality[0].mrr() / reference[r].mrr() : 0.0);
  }
}

// How the ambiguity scores of non-test functions and methods spread.
void ambiguity(const Tree& tree, const Binary& binary, const Home& home) {
  const std::int64_t project = project_of(home, tree.source);
  tavro::store::Store store = open_store(home);
  // The inner join leaves out symbols that have no row in `scores`, so the buckets add up to the
  // scored functions and methods only.
  auto rows = run_sql<std::tuple<double, bool>>(store,
                      "SELECT COALESCE(sc.ambiguity_score, 0), COALESCE(s.doc, '') <> '' FROM symbols s "
                      "JOIN scores sc ON sc.symbol_id = s.id WHERE s.project_id = $1 AND s.is_test = 0 "
                      "AND s.kind IN ('function', 'method')",
                      project);
  // Counted over every symbol of the project, tests and other kinds included, so these totals have
  // a wider base than the bucketed rows.
  auto docs = run_sql<std::tuple<std::int64_t, std::int64_t>>(store, "SELECT count(*) FILTER (WHERE COALESCE(doc, '') <> ''), count(*) FROM symbols "
                             "WHERE project_id = $1", project);
  const char* labels[] = {"0", "(0, 0.2)", "[0.2, 0.4)", "[0.4, 0.6)", "[0.6, 0.8)", "[0.8, 1)", "1"};
  std::size_t buckets[7] = {};
  std::size_t documented = 0;
  for (const auto& [score, has_doc] : rows) {
    documented += has_doc ? 1 : 0;
    // The two ends have buckets of their own. Between them 0.5 gives 0.5 / 0.2 = 2.5, so bucket 1
    // + 2 = 3, "[0.4, 0.6)". The cap at 4.999 keeps a score just under 1 in bucket 5, out of the
    // one for exactly 1.
    const std::size_t at = score <= 0.0   ? 0
                           : score >= 1.0 ? 6
                                          : 1 + static_cast<std::size_t>(std::min(score / 0.2, 4.999));
    ++buckets[at];
  }
  std::printf("%s ambiguity (%s): %lld of %lld symbols documented; %llu functions and methods, %zu documented\n",
              tree.name, binary.label, static_cast<long long>(std::get<0>(docs.at(0))),
              static_cast<long long>(std::get<1>(docs.at(0))), static_cast<unsigned long long>(rows.size()),
              documented);
  for (std::size_t i = 0; i < 7; ++i) std::printf("    %-11s %6zu\n", labels[i], buckets[i]);
}

// Both binaries' `tavro search Q --json` processes, alternating per query and
// which one goes first.
void speed(const Tree& tree, const std::vector<Binary>& binaries, const std::vector<Home>& homes, int rounds) {
  std::vector<std::vector<double>> runs(binaries.size());
  // Grows with each query and is not reset between rounds, so with two binaries and an odd number
  // of queries the one that goes first for a given query also changes from round to round.
  std::size_t turn = 0;
  for (int round = 0; round < rounds; ++round) {
    for (const Query& q : tree.speed) {
      for (std::size_t i = 0; i < binaries.size(); ++i) {
        // With two binaries, turn 0 runs 0 then 1, and turn 1 runs 1 then 0, so neither always
        // gains from files the other has just brought into the cache.
        const std::size_t b = (i + turn) % binaries.size();
        homes[b].use();
        // The home is set beforehand, outside the timed span. Output goes to /dev/null and no
        // limit is passed, unlike in search_hits.
        const double ms = timed_run(binaries[b].program, {"search", q.text, "--json"}, tree.source);
        if (ms < 0) fail(binaries[b].program + " search failed: " + q.text);
        runs[b].push_back(ms);
      }
      ++turn;
    }
  }
  std::printf("%s search speed, %zu queries x %d rounds, interleaved (load %s):\n", tree.name, tree.speed.size(),
              rounds, load_average().c_str());
  for (std::size_t b = 0; b < binaries.size(); ++b) {
    const Figures f = summarize(runs[b]);
    std::printf("  %-10s p50 %7.1f ms  p90 %7.1f ms  max %7.1f ms\n", binaries[b].label, f.p50, f.p90, f.max);
  }
}

}  // namespace

// For each tree, indexing has to come first, as the dump, the judging, the ambiguity figures and
// the speed rounds all read the homes it fills.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string old_program;
  fs::path dump_folder;
  int rounds = 3;
  // `i` stays put after an erase because the next argument slides into its place. What remains in
  // the end is positional.
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--old" && i + 1 < args.size()) {
      // Made absolute because timed_run changes the child's folder to the scratch folder or the
      // tree, where a relative path would point elsewhere.
      old_program = fs::absolute(args[i + 1]).string();
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else if (args[i] == "--dump" && i + 1 < args.size()) {
      dump_folder = fs::absolute(args[i + 1]);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else if (args[i] == "--rounds" && i + 1 < args.size()) {
      // atoi gives 0 for text that is not a number, which the lower bound turns into one round.
      rounds = std::max(1, std::atoi(args[i + 1].c_str()));
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else {
      ++i;
    }
  }
  // The default binary is found from this program's own place in the build tree: /b/bench/x leads
  // to /b/programs/tavro/tavro.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::vector<Binary> binaries = {
      {"tavro", !args.empty() ? fs::absolute(args[0]).string()
                              : (self.parent_path().parent_path() / "programs/tavro/tavro").string()}};
  if (!old_program.empty()) binaries.push_back({"tavro old", old_program});

  const fs::path bench_dir = TAVRO_BENCH_DIR;
  // canonical throws when a tree is not installed and read_queries ends on an empty set, so both
  // stop the run before any time is spent on indexing.
  const std::vector<Tree> trees = {
      {"Go standard library", fs::canonical("/usr/share/go-1.19/src"), read_queries(bench_dir / "relevance_go.txt"),
       read_queries(bench_dir / "search_queries.txt")},
      {"Django", fs::canonical("/usr/lib/python3/dist-packages/django"),
       read_queries(bench_dir / "relevance_django.txt"), read_queries(bench_dir / "relevance_django.txt")}};

  std::string pattern = (fs::temp_directory_path() / "tavro-bench-relevance-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so `pattern` holds the real folder name only
  // after this call.
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  const fs::path root = pattern;
  // Set before the first child or store open, so that the spawned binaries and the stores opened
  // in this process see the same key.
  setenv("TAVRO_DB_KEY", "0000000000000000000000000000000000000000000000000000000000000007", 1);
  setenv("HOME", root.c_str(), 1);  // no model under ~/.tavro/models: lexical search
  // Removes a setting inherited from the calling shell, which the children would otherwise receive
  // too.
  unsetenv("TAVRO_EMBED_MODEL");

  for (std::size_t t = 0; t < trees.size(); ++t) {
    const Tree& tree = trees[t];
    std::vector<Home> homes;
    for (std::size_t b = 0; b < binaries.size(); ++b) {
      // One home per tree and binary: "home-1-0" is Django indexed by the first binary. No binary
      // ever opens an index written by the other.
      homes.push_back({root / ("home-" + std::to_string(t) + "-" + std::to_string(b))});
      homes.back().use();
      const auto started = Clock::now();
      if (timed_run(binaries[b].program, {"index", tree.source.string()}, root) < 0) {
        fail(binaries[b].program + " index failed for " + tree.source.string());
      }
      std::printf("%s: indexed by %s in %.1f s (load %s)\n", tree.name, binaries[b].label,
                  millis_since(started) / 1000.0, load_average().c_str());
    }
    if (!dump_folder.empty()) {
      fs::create_directories(dump_folder);
      dump(homes[0], project_of(homes[0], tree.source), dump_folder / (std::to_string(t) + ".tsv"));
    }
    judge(tree, binaries, homes, root);
    for (std::size_t b = 0; b < binaries.size(); ++b) ambiguity(tree, binaries[b], homes[b]);
    if (binaries.size() > 1) speed(tree, binaries, homes, rounds);
    // Output to a pipe or file is buffered in blocks; the flush brings out one tree's figures
    // before the long work on the next begins.
    std::fflush(stdout);
  }
  std::error_code ec;
  // The overload with an error code does not throw, so a folder that cannot be removed does not
  // spoil a finished run.
  fs::remove_all(root, ec);
  return 0;
}
