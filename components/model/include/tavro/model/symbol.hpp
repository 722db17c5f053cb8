#pragma once
// The symbol record shared by extraction, the store, queries and output.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tavro/base/expected.hpp"
#include "tavro/base/json.hpp"
#include "tavro/base/one_of.hpp"
#include "tavro/model/local_metrics.hpp"

namespace tavro::model {

// The numeric value of each kind is its position here (0 to 7).
enum class SymbolKind : std::uint8_t { Function, Method, Type, Interface, Var, Const, Field, Package };

inline constexpr std::array<SymbolKind, 8> kAllSymbolKinds = {
    SymbolKind::Function, SymbolKind::Method, SymbolKind::Type,  SymbolKind::Interface,
    SymbolKind::Var,      SymbolKind::Const,  SymbolKind::Field, SymbolKind::Package};

// How a call edge between two symbols was resolved.
enum class Algorithm : std::uint8_t { Static, Vta };

// The text form: the store's `kind` column, JSON and cache records ("method").
std::string_view to_string(SymbolKind kind);
std::string_view to_string(Algorithm algorithm);
// The debug form: the value name ("Method").
std::string_view debug_name(SymbolKind kind);
std::string_view debug_name(Algorithm algorithm);

struct ModelError : OneOf<ModelError> {
  // A text that is none of the text forms.
  struct UnknownValue {
    std::string value;
    std::string display() const;
  };
  // JSON of a type that cannot hold a kind.
  struct WrongType {
    std::string type_name;  // as the JSON library names it ("number")
    std::string display() const;
  };

  using Value = std::variant<UnknownValue, WrongType>;

  ModelError() = default;
  template <AlternativeOf<ModelError> T>
  ModelError(T&& error) : value(std::forward<T>(error)) {}

  Value value;
};

// Accepts exactly the eight text forms, byte for byte.
Expected<SymbolKind, ModelError> parse_symbol_kind(std::string_view text);
// Reads a kind from JSON: a string holding a text form, or a one-member
// object naming a text form with the value null ({"method": null}).
Expected<SymbolKind, ModelError> symbol_kind_from_json(const nlohmann::json& value);

struct Symbol {
  std::int64_t id = 0;
  std::int64_t package_id = 0;
  std::string package_path;
  std::string object_path;
  SymbolKind kind = SymbolKind::Function;
  std::string name;
  std::string display_name;
  std::string receiver_type;  // empty when there is no receiver
  std::string signature_structured;
  std::string doc;
  bool is_exported = false;
  bool is_test = false;
  LocalMetrics metrics;
  std::int32_t cohesion_lcom4 = 0;
  std::int32_t fan_in = 0;
  std::int32_t fan_out = 0;
  std::string body_hash;
  std::string token_hash;

  // "{package_path}.{receiver_type}.{name}", or "{package_path}.{name}"
  // without a receiver; nothing is escaped.
  std::string qname() const;
};

// JSON forms. Zero metrics and empty optional texts are left out of a
// Symbol's object, whose metrics come in their field list's order with the
// graph's scores (cohesion, fan-in, fan-out) after `lines_effective`; the
// stream's failure is the only error.
void write_json(json::Writer& writer, SymbolKind kind);
void write_json(json::Writer& writer, Algorithm algorithm);
void write_json(json::Writer& writer, const Symbol& symbol);

}  // namespace tavro::model
