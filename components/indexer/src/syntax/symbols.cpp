/*
 * Walks a syntax tree and reports each declaration as a symbol with a dotted path, byte range,
 * kind and export flag. An explicit work stack replaces recursion: a per-language collector either
 * handles a node or leaves its children to be walked. A parallel stack of receiver names tells
 * functions which type encloses them, and a queued pop removes each name once that type's body is
 * done. Callables also have their bodies analysed before they are handed to the callback, and
 * collect_symbols gathers the results in a vector.
 */
#include "tavro/indexer/symbols.hpp"

#include <tuple>
#include <utility>

namespace tavro::indexer::syntax {

// One step of the walk: either visit a node or leave the scope of a receiver. PopReceiver ignores
// the node.
struct SymbolCtx::Work {
  enum class Op { Visit, PopReceiver };
  Op op = Op::Visit;
  TSNode node{};
};

SymbolCtx::SymbolCtx(std::string_view package, std::string_view source, SyntaxLanguage language,
                     SymbolCallback callback)
    : package_(package), source_(source), language_(language), callback_(std::move(callback)) {}

void SymbolCtx::collect(TSNode node) {
  std::vector<Work> work;
  work.push_back({Work::Op::Visit, node});
  while (!work.empty()) {
    const Work item = work.back();
    work.pop_back();
    if (item.op == Work::Op::PopReceiver) {
      if (!receivers_.empty()) receivers_.pop_back();
      continue;
    }
    // True means the collector has dealt with the node, including queuing any children it wants
    // visited. False makes the loop queue all of them.
    bool handled = false;
    switch (language_) {
      case SyntaxLanguage::Rust: handled = collect_rust(item.node, work); break;
      case SyntaxLanguage::TypeScript:
      case SyntaxLanguage::Tsx: handled = collect_ts(item.node, work); break;
      case SyntaxLanguage::Go: handled = collect_go(item.node, work); break;
      case SyntaxLanguage::Python: handled = collect_python(item.node, work); break;
    }
    if (!handled) {
      const std::vector<TSNode> kids = children(item.node);
      // Pushed in reverse so that the first child is popped first and symbols come out in source
      // order.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) work.push_back({Work::Op::Visit, *it});
    }
  }
}

// With pushed_receiver set, the caller must already have pushed exactly one name onto receivers_.
// The children are only queued here and visited later, so the name has to stay until the queued
// pop. A node without a body queues just the pop, which keeps the stack balanced.
void SymbolCtx::walk_into_body(TSNode node, bool pushed_receiver, std::vector<Work>& work) {
  // The work stack is last-in first-out: the pop goes in first so that it
  // runs after every body child.
  if (pushed_receiver) work.push_back({Work::Op::PopReceiver, TSNode{}});
  if (const auto body = child_by_field(node, "body")) {
    const std::vector<TSNode> kids = children(*body);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) work.push_back({Work::Op::Visit, *it});
  }
}

// Needs no receiver stack, because a Go method names its receiver in its own declaration. Handled
// nodes are not descended into, so types declared inside a function body are not reported.
bool SymbolCtx::collect_go(TSNode node, std::vector<Work>&) {
  const std::string_view kind = node_kind(node);
  if (kind == "type_spec") {
    if (const auto name = name_text(node, source_)) {
      const auto type = child_by_field(node, "type");
      const bool is_interface = type && node_kind(*type) == "interface_type";
      emit_plain(node, *name, is_interface ? model::SymbolKind::Interface : model::SymbolKind::Type);
    }
    return true;
  }
  if (kind == "type_alias") {
    // `type ID = string` declares a type as much as `type ID string` does.
    if (const auto name = name_text(node, source_)) emit_plain(node, *name, model::SymbolKind::Type);
    return true;
  }
  if (kind == "method_declaration") {
    if (const auto name = name_text(node, source_)) {
      // Stays a method even if the receiver name comes back empty; the path then lacks the
      // receiver part.
      emit_callable(node, *name, go_receiver_name(node, source_), true);
    }
    return true;
  }
  if (kind == "function_declaration") {
    if (const auto name = name_text(node, source_)) emit_callable(node, *name, {}, false);
    return true;
  }
  return false;
}

bool SymbolCtx::collect_python(TSNode node, std::vector<Work>& work) {
  const std::string_view kind = node_kind(node);
  if (kind == "class_definition") {
    if (const auto name = name_text(node, source_)) {
      emit_plain(node, *name, model::SymbolKind::Type);
      // Only the innermost name is used in paths: a method f of class B nested in class A becomes
      // "package.B.f".
      receivers_.push_back(*name);
      walk_into_body(node, true, work);
    }
    return true;
  }
  if (kind == "function_definition") {
    if (const auto name = name_text(node, source_)) {
      const std::string receiver = receivers_.empty() ? std::string() : receivers_.back();
      emit_callable(node, *name, receiver, !receiver.empty());
    }
    // The function's body is not queued, so functions and classes nested in it do not become
    // symbols of their own.
    return true;
  }
  return false;
}

bool SymbolCtx::collect_rust(TSNode node, std::vector<Work>& work) {
  const std::string_view kind = node_kind(node);
  if (kind == "mod_item") {
    // An inline module pushes no receiver and adds no path segment; its items are reported
    // directly under the file's package.
    walk_into_body(node, false, work);
    return true;
  }
  if (kind == "impl_item") {
    const auto type = child_by_field(node, "type");
    // An empty name is pushed even when the type is absent, because walk_into_body queues a pop
    // regardless. Skipping the push would make that pop remove an outer receiver.
    receivers_.push_back(type ? simple_type_name(node_text(*type, source_)) : std::string());
    walk_into_body(node, true, work);
    return true;
  }
  const bool is_type = kind == "struct_item" || kind == "enum_item" || kind == "union_item" ||
                       kind == "type_item";
  // Kinds outside this list return false, so declarations nested within them are still found.
  if (!is_type && kind != "trait_item" && kind != "function_item" && kind != "const_item" &&
      kind != "static_item") {
    return false;
  }
  const auto name = name_text(node, source_);
  if (!name) return true;
  if (kind == "type_item" && !receivers_.empty() && !receivers_.back().empty()) {
    // An associated type (`type Item = u8;` of an impl) belongs to the
    // implementing type: two impls in one file each keep their own row.
    emit_plain(node, receivers_.back() + "." + *name, *name, model::SymbolKind::Type);
  } else if (is_type) {
    emit_plain(node, *name, model::SymbolKind::Type);
  } else if (kind == "trait_item") {
    emit_plain(node, *name, model::SymbolKind::Interface);
    // Functions with a body inside a trait take the trait's name as receiver, as those in an impl
    // take the type's.
    receivers_.push_back(*name);
    walk_into_body(node, true, work);
  } else if (kind == "function_item") {
    // No receiver, or an empty one, makes this a plain function rather than a method.
    const std::string receiver = receivers_.empty() ? std::string() : receivers_.back();
    emit_callable(node, *name, receiver, !receiver.empty());
  } else {
    emit_plain(node, *name, kind == "const_item" ? model::SymbolKind::Const : model::SymbolKind::Var);
  }
  return true;
}

bool SymbolCtx::collect_ts(TSNode node, std::vector<Work>& work) {
  const std::string_view kind = node_kind(node);
  if (kind == "variable_declarator") {
    // Only a declarator initialised with a function is a symbol; any other
    // is walked through like an unrecognised node.
    const auto value = child_by_field(node, "value");
    if (!value) return false;
    const std::string_view value_kind = node_kind(*value);
    if (value_kind != "function_expression" && value_kind != "arrow_function") return false;
    const auto name = name_text(node, source_);
    // A destructuring pattern has no simple name, so the node is left to the ordinary walk.
    if (!name) return false;
    emit_callable(node, *name, {}, false);
    return true;
  }
  const bool known = kind == "class_declaration" || kind == "method_definition" ||
                     kind == "method_signature" || kind == "function_declaration" ||
                     kind == "generator_function_declaration" ||
                     kind == "interface_declaration" || kind == "type_alias_declaration";
  if (!known) return false;
  const auto name = name_text(node, source_);
  if (!name) return true;
  if (kind == "class_declaration") {
    emit_plain(node, *name, model::SymbolKind::Type);
    receivers_.push_back(*name);
    walk_into_body(node, true, work);
  } else if (kind == "method_definition" || kind == "method_signature") {
    // Counts as a method even with no enclosing class, as in an object literal, where the path is
    // just package and name.
    emit_callable(node, *name, receivers_.empty() ? std::string() : receivers_.back(), true);
  } else if (kind == "function_declaration" || kind == "generator_function_declaration") {
    emit_callable(node, *name, {}, false);
  } else {
    // Interface bodies are not queued, so their method signatures are not reported.
    emit_plain(node, *name,
               kind == "interface_declaration" ? model::SymbolKind::Interface : model::SymbolKind::Type);
  }
  return true;
}

void SymbolCtx::emit_plain(TSNode node, const std::string& name, model::SymbolKind kind) {
  emit_plain(node, name, name, kind);
}

// The path may be longer than the name. For "type Item" in an impl of Buf, path is "Buf.Item" and
// name is "Item", giving "package.Buf.Item" while the export test still sees "Item".
void SymbolCtx::emit_plain(TSNode node, const std::string& path, const std::string& name, model::SymbolKind kind) {
  SyntaxSymbol symbol;
  symbol.object_path = package_ + "." + path;
  symbol.name = name;
  symbol.display_name = name;
  std::tie(symbol.start_byte, symbol.end_byte) = anchor(node);
  symbol.is_exported = is_exported(name);
  symbol.kind = kind;
  callback_(std::move(symbol));
}

void SymbolCtx::emit_callable(TSNode node, const std::string& name, const std::string& receiver,
                              bool is_method) {
  SyntaxSymbol symbol;
  symbol.object_path =
      receiver.empty() ? package_ + "." + name : package_ + "." + receiver + "." + name;
  // A declaration without a body, such as an overload signature, is still reported, with its body
  // field left at the default.
  if (const auto body = body_node_for(node)) {
    BodyCtx walker(source_, package_, receiver, language_);
    if (language_ == SyntaxLanguage::Go) {
      // The receiver variable and the variable types are set before walk_body runs, so both are in
      // place for the walk. Other languages skip this step.
      if (is_method) walker.set_receiver_variable(go_receiver_variable(node, source_));
      walker.set_variable_types(go_variable_types(node, source_));
    }
    walker.walk_body(*body);
    // finish is called on an rvalue, giving up the walker, so it has to be the last use.
    symbol.body = std::move(walker).finish(*body);
  }
  symbol.name = name;
  symbol.display_name = name;
  symbol.receiver = receiver;
  std::tie(symbol.start_byte, symbol.end_byte) = anchor(node);
  symbol.is_exported = is_exported(name);
  symbol.kind = is_method ? model::SymbolKind::Method : model::SymbolKind::Function;
  callback_(std::move(symbol));
}

std::vector<SyntaxSymbol> collect_symbols(const SyntaxParse& parse, std::string_view source) {
  std::vector<SyntaxSymbol> symbols;
  // The callback holds a reference to the local vector, which is declared before ctx and so
  // outlives it.
  SymbolCtx ctx(parse.package, source, parse.language,
                [&symbols](SyntaxSymbol&& symbol) { symbols.push_back(std::move(symbol)); });
  // The source must be the same text the tree was parsed from, since names are cut out of it by
  // the tree's byte offsets.
  ctx.collect(parse.root());
  return symbols;
}

}  // namespace tavro::indexer::syntax
