// Times the desktop's preview libraries: highlighting and outlines of each
// language's fixture repeated to 10,000 lines, a 1 MiB README rendered beside
// the cmark-gfm program, and Mermaid flowcharts drawn cold and from the cache
// beside Graphviz's dot program.
//
//   tavro-bench-preview [RUNS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavro/design/theme.hpp"
#include "tavro/highlight/highlight.hpp"
#include "tavro/highlight/outline.hpp"
#include "tavro/markdown/render.hpp"
#include "tavro/mermaid/mermaid.hpp"
#include "tavro/ui/offscreen_app.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace hl = tavro::highlight;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes the vector by value, so sorting leaves the caller's samples in run order. With an even
// count it returns the upper of the two middle values: four samples give index 2, the third
// smallest. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Appends whole copies of `unit` until the newline count reaches `lines`, so the result can
// overshoot: a 300-line unit asked for 10,000 lines is copied 34 times, giving 10,200. The unit
// must contain a newline, because the loop advances by its newline count.
std::string repeat_to_lines(const std::string& unit, std::size_t lines) {
  const std::size_t per = static_cast<std::size_t>(std::count(unit.begin(), unit.end(), '\n'));
  std::string out;
  for (std::size_t n = 0; n < lines; n += per) out += unit;
  return out;
}

// Wall time of a shell command, in ms.
double time_command(const std::string& command) {
  // The time covers starting the shell and the program as well as its work. A nonzero status gives
  // -1, which callers keep as a sample, so a program that fails in every run is printed as -1.0
  // ms.
  const auto t = Clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return ms_since(t);
}

// `language` is the name passed to both the highlighter and the outline extractor; `file` is
// relative to the fixtures folder that main builds.
struct Fixture {
  const char* language;
  const char* file;
};
constexpr Fixture kFixtures[] = {
    {"rust", "sample.rs"},     {"go", "sample.go"},         {"python", "sample.py"},   {"typescript", "sample.ts"},
    {"tsx", "sample.tsx"},     {"javascript", "sample.js"}, {"ruby", "sample.rb"},     {"java", "Sample.java"},
    {"c", "sample.c"},         {"cpp", "sample.cc"},        {"csharp", "sample.cs"},   {"swift", "sample.swift"},
    {"kotlin", "sample.kt"},   {"php", "sample.php"},       {"html", "sample.html"},   {"css", "sample.css"},
    {"json", "sample.json"},   {"yaml", "sample.yaml"},     {"toml", "sample.toml"},   {"markdown", "sample.md"},
    {"bash", "sample.sh"},     {"sql", "sample.sql"},       {"make", "sample.mk"},     {"lua", "sample.lua"},
};

// Node i hangs under node (i - 1) / 3, so a node has at most three children: 1, 2 and 3 go under
// 0, and 4, 5 and 6 under 1. The loop starts at 1 because node 0 has no parent, which gives nodes
// - 1 edges.
std::string tree(std::size_t nodes) {
  std::string s = "graph LR\n";
  for (std::size_t i = 1; i < nodes; ++i)
    s += "  n" + std::to_string((i - 1) / 3) + "[Node " + std::to_string((i - 1) / 3) + "] --> n" + std::to_string(i) +
         "[Node " + std::to_string(i) + "]\n";
  return s;
}

// Uses the same parent rule and left-to-right direction as tree(), so dot lays out the same edges.
std::string tree_dot(std::size_t nodes) {
  std::string s = "digraph g { rankdir=LR; node [shape=box fontname=\"DejaVu Sans\"];\n";
  for (std::size_t i = 1; i < nodes; ++i) s += "n" + std::to_string((i - 1) / 3) + " -> n" + std::to_string(i) + ";\n";
  return s + "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number; raising it to 1 guarantees that each median has a
  // sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string fixtures = std::string(TAVRO_SOURCE_DIR) + "/components/preview/highlight/tests/fixtures/";
  tavro::ui::ensure_offscreen_app();

  std::printf("| language | KiB | cold compile ms | highlight p50 ms | outline p50 ms |\n|---|---|---|---|---|\n");
  hl::outline::OutlineExtractor outlines;
  for (const Fixture& f : kFixtures) {
    const std::string text = repeat_to_lines(read(fixtures + f.file), 10000);
    // A new highlighter for each language, so that what it sets up on first use falls into the
    // one-character call timed as `cold`, not into the repeated samples.
    hl::Highlighter h;
    auto t = Clock::now();
    (void)h.highlight(f.language, "x");
    const double cold = ms_since(t);
    std::vector<double> times;
    std::size_t spans = 0;
    for (int r = 0; r < runs; ++r) {
      t = Clock::now();
      spans = h.highlight(f.language, text).size();
      times.push_back(ms_since(t));
    }
    std::string outline = "";
    // An unsupported language leaves its table cell empty. For the others, one untimed extraction
    // of an empty text comes first, which keeps first-use work out of the median.
    if (outlines.supports(f.language)) {
      (void)outlines.extract(f.language, "");
      std::vector<double> o;
      for (int r = 0; r < runs; ++r) {
        t = Clock::now();
        (void)outlines.extract(f.language, text);
        o.push_back(ms_since(t));
      }
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.1f", median(o));
      outline = buf;
    }
    std::printf("| %s | %zu | %.1f | %.1f%s | %s |\n", f.language, text.size() >> 10, cold, median(times),
                spans <= 1 ? " (fallback)" : "", outline.c_str());
  }

  // A README of 1 MiB: prose, a list, a table and code fences, repeated.
  const std::string unit =
      "## Section\n\nSome *emphasis*, **strong** text and `code` with a [link](x.md).\n\n- [x] one\n- [ ] two\n\n"
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n```rust\nfn main() { println!(\"hi\"); }\n```\n\n> quoted\n\n";
  // Filled with whole units only, so no table or code fence is cut off at the size limit.
  std::string readme;
  while (readme.size() + unit.size() <= tavro::markdown::kMaxRenderBytes) readme += unit;
  const auto path = std::filesystem::temp_directory_path() / "tavro-bench-readme.md";
  // The temporary stream closes at the end of this statement, so the text is on file before
  // cmark-gfm reads it.
  std::ofstream(path, std::ios::binary) << readme;
  tavro::markdown::mermaid::MermaidCache cache;
  const tavro::design::Theme theme = tavro::design::Theme::light_theme();
  std::vector<double> md, again, ref;
  for (int r = 0; r < runs; ++r) {
    // A different last line each run: an unchanged document would come from
    // the render cache.
    const std::string text = readme + "\nrun " + std::to_string(r) + "\n";
    auto t = Clock::now();
    (void)tavro::markdown::render(text, theme, cache);
    md.push_back(ms_since(t));
    // Same text and theme as the render just timed, so this sample measures the unchanged
    // document.
    t = Clock::now();
    (void)tavro::markdown::render(text, theme, cache);
    again.push_back(ms_since(t));
    ref.push_back(time_command("cmark-gfm -e table -e strikethrough -e tasklist --smart " + path.string() + " >/dev/null"));
  }
  std::printf("\nREADME of %zu KiB: render p50 %.1f ms, unchanged p50 %.2f ms; cmark-gfm program p50 %.1f ms\n",
              readme.size() >> 10, median(md), median(again), median(ref));

  for (std::size_t nodes : {std::size_t{30}, std::size_t{200}}) {
    const std::string source = tree(nodes);
    std::vector<double> cold, cached, dot;
    const auto dot_path = std::filesystem::temp_directory_path() / "tavro-bench-tree.dot";
    std::ofstream(dot_path) << tree_dot(nodes);
    for (int r = 0; r < runs; ++r) {
      // A new cache in every run makes the first call draw the diagram; the second call, with the
      // same source, is then answered from the cache.
      tavro::markdown::mermaid::MermaidCache fresh;
      auto t = Clock::now();
      const auto entry = fresh.get_or_render(source);
      cold.push_back(ms_since(t));
      // A result that is not an image is only reported; its time stays among the cold samples.
      if (!std::holds_alternative<tavro::markdown::mermaid::Image>(entry)) std::printf("diagram failed\n");
      t = Clock::now();
      (void)fresh.get_or_render(source);
      cached.push_back(ms_since(t));
      dot.push_back(time_command("dot -Tsvg " + dot_path.string() + " >/dev/null"));
    }
    std::printf("graph LR tree of %zu nodes: cold p50 %.1f ms, cached p50 %.3f ms; dot -Tsvg p50 %.1f ms\n", nodes,
                median(cold), median(cached), median(dot));
  }
  std::filesystem::remove(path);
  return 0;
}
