#pragma once
// What the extractor reports per file, package, symbol, body and call. The
// records are plain data and own their texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavro/model/symbol.hpp"

namespace tavro::protocol {

// The kind of a decision point found by the body walk, stored as text.
enum class DecisionKind : std::uint8_t { If, For, Range, Case, Comm, ShortCircuit, Catch, Ternary };

constexpr std::string_view to_string(DecisionKind kind) {
  switch (kind) {
    case DecisionKind::If: return "if";
    case DecisionKind::For: return "for";
    case DecisionKind::Range: return "range";
    case DecisionKind::Case: return "case";
    case DecisionKind::Comm: return "comm";
    case DecisionKind::ShortCircuit: return "short_circuit";
    case DecisionKind::Catch: return "catch";
    case DecisionKind::Ternary: return "ternary";
  }
  return "if";
}

// Halstead class of a body token; `tag` is its one-character form in hashes.
enum class TokenClass : std::uint8_t { Operator, Operand, Keyword };

constexpr char tag(TokenClass cls) {
  switch (cls) {
    case TokenClass::Operator: return 'o';
    case TokenClass::Operand: return 'O';
    case TokenClass::Keyword: return 'k';
  }
  return 'o';
}

// Side-effect kind of a declaration (0) or assignment (4); 1 to 3 are
// defined for the score but never produced by the walk.
using EffectKind = std::uint8_t;
inline constexpr EffectKind kEffectDeclaration = 0;
inline constexpr EffectKind kEffectAssignment = 4;

enum class AccessKind : std::uint8_t { Read, Write };

constexpr std::string_view to_string(AccessKind access) {
  return access == AccessKind::Write ? "write" : "read";
}

struct Decision {
  std::uint32_t nesting = 0;
  DecisionKind kind = DecisionKind::If;

  bool operator==(const Decision&) const = default;
};

// One leaf token of a body, its text exactly as in the source.
struct BodyToken {
  std::string text;
  std::uint32_t line = 0;  // 1-based line of the token's start
  TokenClass cls = TokenClass::Operand;

  bool operator==(const BodyToken&) const = default;
};

// One call inside a body, with the callee as the body walk resolved it.
struct BodyCall {
  std::string target;
  std::uint32_t offset = 0;  // start byte of the call node
  float confidence = 0.0F;

  bool operator==(const BodyCall&) const = default;
};

// One access to a field of the receiver inside a method body.
struct FieldAccess {
  std::string field_qname;  // "{package}.{receiver}.{field}"
  AccessKind access = AccessKind::Read;

  bool operator==(const FieldAccess&) const = default;
};

// The first notification of a newly seen file.
struct FileNotification {
  std::string path;
  std::string content_hash;  // empty when the snapshot had none
  std::string content;
  std::string encoding;  // "utf8" unless the snapshot said otherwise
  std::string language;  // grammar's language name; TSX files are "typescript"
  std::uint32_t size_bytes = 0;
  std::uint32_t line_count = 0;
  bool is_generated = false;

  bool operator==(const FileNotification&) const = default;
};

// The first notification of a newly seen package path.
struct PackageNotification {
  std::string import_path;
  std::string module;  // first segment of the import path

  bool operator==(const PackageNotification&) const = default;
};

// One extracted symbol.
struct SymbolNotification {
  std::string object_path;
  std::string name;
  std::string display_name;
  std::string receiver;  // empty for free functions and types
  std::string package_path;
  std::string file_path;
  std::string doc;  // the native indexer leaves it empty
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  bool is_exported = false;
  bool is_test = false;
  model::SymbolKind kind = model::SymbolKind::Function;

  bool operator==(const SymbolNotification&) const = default;
};

// One non-empty region of a symbol body.
struct RegionNotification {
  std::string object_path;
  std::string file_path;
  std::string region_key;
  std::optional<std::string> parent_region_key;  // absent for the body region
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;

  bool operator==(const RegionNotification&) const = default;
};

// One idiom event ("defer", "goroutine", "with_block", "await_expr",
// "yield_expr") of a symbol body.
struct IdiomEventNotification {
  std::string idiom;
  std::string object_path;
  std::uint32_t offset = 0;  // start byte of the node that produced it

  bool operator==(const IdiomEventNotification&) const = default;
};

// The body facts of one symbol: the input of the metrics.
struct SymbolBodyNotification {
  std::string object_path;
  std::vector<Decision> decisions;
  std::vector<BodyToken> tokens;
  std::vector<EffectKind> effects;
  std::vector<BodyCall> calls;
  std::vector<FieldAccess> field_accesses;
  std::uint32_t start_line = 0;  // 1-based first line of the body node
  std::uint32_t end_line = 0;    // 1-based last line of the body node

  bool operator==(const SymbolBodyNotification&) const = default;
};

// One call of a symbol body, for the sink.
struct CallNotification {
  std::string caller;  // the calling symbol's object path
  std::string callee;  // the body call's target
  std::string file_path;
  std::uint32_t offset = 0;
  float confidence = 0.0F;

  bool operator==(const CallNotification&) const = default;
};

}  // namespace tavro::protocol
