/*
 * Lists the definitions in a text by parsing it and running the language's tags query over the
 * tree. extract runs extract_items through platform::on_stack_of; that compiles the query and sets
 * up a parser on first use of a language, then reuses both. Each match with a definition and a
 * name becomes an item, container_depths fills in the nesting in a second walk, and sorting and
 * removal of duplicates come last. One deadline covers all of it, and running over gives an empty
 * list, not a partial one.
 */
#include "tavro/highlight/outline.hpp"

#include <algorithm>
#include <unordered_map>

#include "languages.hpp"
#include "outline_text.hpp"
#include "query.hpp"
#include "tavro/base/platform.hpp"
#include "tavro/highlight/highlight.hpp"

namespace tavro::highlight::outline {

// Owns the raw parser, so copying is disabled: two copies would delete the same parser twice.
struct LangQuery {
  LangQuery() = default;
  LangQuery(const LangQuery&) = delete;
  LangQuery& operator=(const LangQuery&) = delete;
  ~LangQuery() {
    if (parser) ts_parser_delete(parser);
  }
  std::shared_ptr<const CompiledQuery> query;
  TSParser* parser = nullptr;
};

namespace {

constexpr std::uint8_t kMaxDepth = 8;

// The position is the kind number stored in OutlineItem, so the order has to agree with the
// numbers in definition_kind.
constexpr std::string_view kKindNames[] = {"function", "method",   "class",   "struct",  "enum",
                                           "type",     "module",   "constant", "variable"};

std::optional<std::uint8_t> definition_kind(std::string_view capture) {
  static constexpr std::pair<std::string_view, std::uint8_t> kKinds[] = {
      {"definition.function", 0}, {"definition.method", 1},    {"definition.class", 2},
      {"definition.struct", 3},   {"definition.enum", 4},      {"definition.type", 5},
      {"definition.alias", 5},    {"definition.trait", 5},     {"definition.interface", 5},
      {"definition.module", 6},   {"definition.namespace", 6}, {"definition.constant", 7},
      {"definition.macro", 7},    {"definition.variable", 8},  {"definition.parameter", 8},
  };
  // Several captures share a kind: trait, interface and alias all become 5, "type". Captures that
  // are not listed, such as references, get no kind, so a match holding just those yields no item.
  for (const auto& [name, kind] : kKinds)
    if (name == capture) return kind;
  return std::nullopt;
}

bool is_container(std::string_view type) {
  static constexpr std::string_view kContainers[] = {
      "class",
      "method",
      "mod_item",
      "enum_item",
      "impl_item",
      "type_item",
      "type_spec",
      "union_item",
      "trait_item",
      "struct_item",
      "function_item",
      "arrow_function",
      "internal_module",
      "class_specifier",
      "class_definition",
      "struct_specifier",
      "singleton_method",
      "class_declaration",
      "method_definition",
      "method_declaration",
      "function_definition",
      "function_expression",
      "function_declaration",
      "namespace_definition",
      "interface_declaration",
      "namespace_declaration",
      "abstract_method_signature",
      "abstract_class_declaration",
  };
  // Functions and methods count as containers as well as types, so a function declared inside
  // another is listed one level deeper.
  return std::find(std::begin(kContainers), std::end(kContainers), type) != std::end(kContainers);
}

// Depth of every wanted node in one pre-order pass: the number of container
// nodes among its ancestors, capped. Walking up from each node instead would
// cost its depth in the tree per item, quadratic on deeply nested text.
bool container_depths(TSTree* tree, std::unordered_map<const void*, std::uint8_t>& wanted,
                      Clock::time_point deadline) {
  const TSLanguage* lang = ts_tree_language(tree);
  // Caches the answer per grammar symbol, with -1 for not asked yet, so the string comparisons run
  // once per symbol and not once per node.
  std::vector<std::int8_t> container_symbol(ts_language_symbol_count(lang), -1);
  auto container = [&](TSNode n) {
    const TSSymbol sym = ts_node_symbol(n);
    // Error nodes carry the largest symbol value, which lies outside the grammar's count and would
    // index past the cache.
    if (sym >= container_symbol.size()) return is_container(ts_node_type(n));
    if (container_symbol[sym] < 0) container_symbol[sym] = is_container(ts_node_type(n)) ? 1 : 0;
    return container_symbol[sym] == 1;
  };
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  // The last entry is the depth of the node under the cursor. For a method inside a class, the
  // class is met with 0 on top, 1 is pushed for its children, and the method reads 1 or more as
  // further containers lie between.
  std::vector<std::uint8_t> path{0};  // containers above the current node, per level
  std::size_t visited = 0;
  bool ok = true;
  while (true) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    if (auto it = wanted.find(node.id); it != wanted.end()) it->second = std::min(path.back(), kMaxDepth);
    // Reading the clock at every node would be costly, so it happens once per 4096 nodes. Leaving
    // by break still reaches the cursor's deletion.
    if ((++visited & 0xFFF) == 0 && Clock::now() >= deadline) {
      ok = false;
      break;
    }
    const std::uint8_t below = static_cast<std::uint8_t>(std::min<int>(path.back() + (container(node) ? 1 : 0), kMaxDepth));
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      path.push_back(below);
      continue;
    }
    bool moved = false;
    // Climbs until some ancestor has a next sibling, dropping one path entry per level. When the
    // root has no parent to go to, the walk is over.
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
      } else if (ts_tree_cursor_goto_parent(&cursor)) {
        path.pop_back();
      } else {
        break;
      }
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return ok;
}

}  // namespace

std::string_view kind_name(std::uint8_t kind) { return kind < std::size(kKindNames) ? kKindNames[kind] : ""; }

// These are defaulted here and not in the header because destroying the map's unique_ptr values
// needs the complete LangQuery.
OutlineExtractor::OutlineExtractor() = default;
OutlineExtractor::~OutlineExtractor() = default;
OutlineExtractor::OutlineExtractor(OutlineExtractor&&) noexcept = default;
OutlineExtractor& OutlineExtractor::operator=(OutlineExtractor&&) noexcept = default;

bool OutlineExtractor::supports(std::string_view language) const {
  const std::optional<std::string_view> lang = canonical_lang(language);
  return lang && tags_query_for(*lang).has_value();
}

namespace {

std::vector<OutlineItem> extract_items(std::map<std::string_view, std::unique_ptr<LangQuery>>& queries,
                                       std::string_view language, std::string_view text) {
  const Clock::time_point deadline = Clock::now() + kCallBudget;
  const std::optional<std::string_view> lang = canonical_lang(language);
  if (!lang) return {};
  const std::optional<std::string_view> tags = tags_query_for(*lang);
  if (!tags) return {};
  auto it = queries.find(*lang);
  if (it == queries.end()) {
    // The entry joins the map only once its query and parser are both ready. After a failure it is
    // destroyed with its parser, and the next call tries again.
    auto entry = std::make_unique<LangQuery>();
    entry->query = shared_query("tags:" + std::string(*lang), grammar_for(*lang), *tags);
    if (!entry->query) return {};
    entry->parser = ts_parser_new();
    if (!ts_parser_set_language(entry->parser, entry->query->language)) return {};
    it = queries.emplace(*lang, std::move(entry)).first;
  }
  const LangQuery& lq = *it->second;
  const TreePtr tree = parse_bounded(lq.parser, text, deadline);
  if (!tree) return {};

  const CompiledQuery& q = *lq.query;
  std::vector<std::optional<std::uint8_t>> kinds;
  std::vector<bool> is_name;
  for (const std::string& name : q.capture_names) {
    kinds.push_back(definition_kind(name));
    is_name.push_back(name == "name");
  }
  // An item needs a name, so a query without that capture could never produce one.
  if (std::find(is_name.begin(), is_name.end(), true) == is_name.end()) return {};

  std::vector<OutlineItem> items;
  std::vector<const void*> definition_nodes;  // per item
  const bool complete = for_each_match(q, ts_tree_root_node(tree.get()), text, deadline, [&](const TSQueryMatch& m) {
    std::optional<TSNode> definition, name;
    std::uint8_t kind = 0;
    for (std::uint16_t i = 0; i < m.capture_count; ++i) {
      const std::uint32_t c = m.captures[i].index;
      if (kinds[c]) {
        definition = m.captures[i].node;
        kind = *kinds[c];
      }
      if (is_name[c]) name = m.captures[i].node;
    }
    if (!definition || !name) return;
    const std::uint32_t s = ts_node_start_byte(*name), e = ts_node_end_byte(*name);
    // The name is cut out of the text by bytes, so both ends must lie inside it and not split a
    // UTF-8 character.
    if (s > e || e > text.size() || !on_boundary(text, s) || !on_boundary(text, e)) return;
    const std::string_view trimmed = trim_unicode(text.substr(s, e - s));
    if (trimmed.empty()) return;
    items.push_back({.name = std::string(trimmed),
                     .start_byte = ts_node_start_byte(*definition),
                     .end_byte = ts_node_end_byte(*definition),
                     .line = ts_node_start_point(*definition).row,
                     .kind = kind,
                     .depth = 0});
    // Kept in step with items, index by index; the ids identify nodes of this tree and are used
    // while it is still alive.
    definition_nodes.push_back(definition->id);
  });
  if (!complete) return {};

  std::unordered_map<const void*, std::uint8_t> depths;
  for (const void* id : definition_nodes) depths.emplace(id, 0);
  if (!container_depths(tree.get(), depths, deadline)) return {};
  for (std::size_t i = 0; i < items.size(); ++i) items[i].depth = depths[definition_nodes[i]];

  // A stable sort keeps items with the same start in match order. If one node at byte 40 is
  // reported as "run" first as a function and then as a method, the loop below keeps the function.
  std::stable_sort(items.begin(), items.end(),
                   [](const OutlineItem& a, const OutlineItem& b) { return a.start_byte < b.start_byte; });
  std::vector<OutlineItem> kept;
  for (OutlineItem& item : items) {
    if (!kept.empty() && kept.back().start_byte == item.start_byte && kept.back().name == item.name) continue;
    kept.push_back(std::move(item));
  }
  return kept;
}

}  // namespace

std::vector<OutlineItem> OutlineExtractor::extract(std::string_view language, std::string_view text) {
  if (nested_too_deep(text)) return {};
  std::vector<OutlineItem> items;
  platform::on_stack_of(kParserStackBytes, [&] { items = extract_items(queries, language, text); });
  return items;
}

}  // namespace tavro::highlight::outline
