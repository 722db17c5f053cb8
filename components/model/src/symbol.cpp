/*
 * Turns symbol kinds, algorithms and whole symbols into text and JSON, and reads kinds back. The
 * kind tables are indexed by the enum's number, and parsing walks the same table, so writing and
 * reading cannot drift apart. Both ways of reading a kind from JSON end in the one text parser.
 * Symbol output has a fixed key order, with empty or zero optional members left out.
 */
#include "tavro/model/symbol.hpp"

namespace tavro::model {
namespace {

// Entries must stay in the order of SymbolKind and kAllSymbolKinds, since the three are matched by
// position alone. A new kind needs its entry at the same place in each.
constexpr std::array<std::string_view, 8> kKindTexts = {"function", "method", "type",  "interface",
                                                        "var",      "const",  "field", "package"};
constexpr std::array<std::string_view, 8> kKindNames = {"Function", "Method", "Type",  "Interface",
                                                        "Var",      "Const",  "Field", "Package"};

std::string accepted_kinds() {
  std::string list;
  for (auto text : kKindTexts) {
    if (!list.empty()) list.append(", ");
    list.push_back('`');
    list.append(text);
    list.push_back('`');
  }
  return list;
}

// A member left out when it is empty or zero (negative zero included; NaN
// is not equal to zero and stays).
template <class Value>
void member_unless_empty(json::Writer& w, std::string_view key, const Value& value) {
  // The value's type picks the branch. Reals go through f64 separately, and since NaN != 0.0
  // holds, a NaN is written rather than dropped.
  by_kind(value,
          [&](const std::string& text) {
            if (!text.empty()) w.member(key, text);
          },
          [&](auto integer) {
            if (integer != 0) w.member(key, integer);
          },
          [&](auto real) {
            if (real != 0.0) w.key(key).f64(real);
          });
}

}  // namespace

// The kind must be one of the eight enumerators, because the lookup has no range check.
std::string_view to_string(SymbolKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }
std::string_view debug_name(SymbolKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view to_string(Algorithm algorithm) { return algorithm == Algorithm::Static ? "static" : "vta"; }
std::string_view debug_name(Algorithm algorithm) { return algorithm == Algorithm::Static ? "Static" : "Vta"; }

Expected<SymbolKind, ModelError> parse_symbol_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    // The position found in the texts selects the kind, so "method" at index 1 gives
    // kAllSymbolKinds[1].
    if (kKindTexts[i] == text) return kAllSymbolKinds[i];
  }
  return unexpected(ModelError(ModelError::UnknownValue{std::string(text)}));
}

Expected<SymbolKind, ModelError> symbol_kind_from_json(const nlohmann::json& value) {
  if (value.is_string()) return parse_symbol_kind(value.get_ref<const std::string&>());
  // The size check comes before begin() is read, so an empty object never reaches it. An object
  // with two members or a non-null value falls through to the wrong-type error, while a bad key is
  // reported as an unknown value.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return parse_symbol_kind(value.begin().key());
  }
  return unexpected(ModelError(ModelError::WrongType{value.type_name()}));
}

std::string ModelError::UnknownValue::display() const {
  return "unknown variant `" + value + "`, expected one of " + accepted_kinds();
}

std::string ModelError::WrongType::display() const {
  return std::string("invalid type: ") + type_name + ", expected a symbol kind";
}

std::string Symbol::qname() const {
  std::string out;
  // The 2 covers both dots; without a receiver one of them goes unused.
  out.reserve(package_path.size() + receiver_type.size() + name.size() + 2);
  out.append(package_path).push_back('.');
  if (!receiver_type.empty()) out.append(receiver_type).push_back('.');
  out.append(name);
  return out;
}

void write_json(json::Writer& writer, SymbolKind kind) { writer.string(to_string(kind)); }
void write_json(json::Writer& writer, Algorithm algorithm) { writer.string(to_string(algorithm)); }

void write_json(json::Writer& w, const Symbol& s) {
  w.begin_object();
  w.member("id", s.id);
  w.member("package_id", s.package_id);
  w.member("package_path", s.package_path);
  w.member("object_path", s.object_path);
  w.member("kind", to_string(s.kind));
  w.member("name", s.name);
  w.member("display_name", s.display_name);
  member_unless_empty(w, "receiver_type", s.receiver_type);
  w.member("signature_structured", s.signature_structured);
  member_unless_empty(w, "doc", s.doc);
  w.member("is_exported", s.is_exported);
  w.member("is_test", s.is_test);
  // Metric keys and their order come from the field list in LocalMetrics, so a field added there
  // appears here without a change.
  for_each_value(s.metrics, [&](std::string_view key, const auto& value) {
    member_unless_empty(w, key, value);
    // Readers of the object have found the graph's scores among the size
    // metrics since it first carried them.
    if (key == "lines_effective") {
      // The test is on the key, not on whether it was written, so the scores still appear when
      // lines_effective is zero and left out.
      member_unless_empty(w, "cohesion_lcom4", s.cohesion_lcom4);
      member_unless_empty(w, "fan_in", s.fan_in);
      member_unless_empty(w, "fan_out", s.fan_out);
    }
  });
  member_unless_empty(w, "body_hash", s.body_hash);
  member_unless_empty(w, "token_hash", s.token_hash);
  w.end_object();
}

}  // namespace tavro::model
