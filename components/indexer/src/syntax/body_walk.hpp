#pragma once
// The body walk: one pass over the syntax tree of a function or method body
// that collects its regions, decision points, leaf tokens, side effects,
// calls, receiver field reads and idiom events.
//
// The walk is iterative (one tree cursor and an explicit stack), so generated
// code with extremely deep nesting cannot overflow the thread's stack.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "tavro/indexer/syntax.hpp"
#include "tavro/protocol/notifications.hpp"

namespace tavro::indexer::syntax {

// Stored as text; the walk never produces IfThen or ElseBlock.
enum class RegionKind : std::uint8_t {
  FunctionBody,
  IfExpr,
  IfThen,
  ElseBlock,
  MatchExpr,
  MatchArm,
  ForLoop,
  WhileLoop,
  LoopExpr,
  LetElse,
};

// "function_body", "if_expr", "if_then", "else_block", "match_expr",
// "match_arm", "for_loop", "while_loop", "loop_expr", "let_else".
std::string_view to_string(RegionKind kind);

struct SyntaxRegion {
  std::string region_key;                        // "r0", "r1", ... unique within the body
  std::optional<std::string> parent_region_key;  // none only for the body region
  RegionKind kind = RegionKind::FunctionBody;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t nesting = 0;  // nesting at which the region was entered
  std::optional<protocol::DecisionKind> decision_kind;  // none only for the body region

  bool operator==(const SyntaxRegion&) const = default;
};

// A call site split into qualifier and callee name, before resolution.
struct RawCallSite {
  std::string raw_text;  // the callee's text, trimmed
  std::string qualifier;
  std::string callee_name;
  std::uint32_t site_offset = 0;
  float confidence = 0.0F;

  bool operator==(const RawCallSite&) const = default;
};

// One idiom event: "defer", "goroutine", "with_block", "await_expr" or
// "yield_expr", at the start byte of the node that produced it.
struct IdiomEvent {
  std::string_view idiom;  // one of the fixed texts above (static storage)
  std::uint32_t offset = 0;

  bool operator==(const IdiomEvent&) const = default;
};

struct SyntaxBody {
  std::vector<protocol::Decision> decisions;     // visiting order
  std::vector<protocol::BodyToken> tokens;       // source order
  std::vector<protocol::EffectKind> effects;     // visiting order
  std::vector<protocol::BodyCall> calls;         // one per call node
  std::vector<RawCallSite> raw_calls;            // calls with a non-empty callee name
  std::vector<protocol::FieldAccess> field_accesses;
  std::vector<SyntaxRegion> regions;             // creation order, r0 first
  std::vector<IdiomEvent> idioms;
  std::uint32_t start_line = 0;  // 1-based lines of the body node
  std::uint32_t end_line = 0;

  bool operator==(const SyntaxBody&) const = default;
};

// The body to walk for a function-like declaration: its "body" field, else
// its first "statement_block" or "block" child, else the same search on its
// "value" field (a variable initialised with a function expression).
std::optional<TSNode> body_node_for(TSNode declaration);

// The walker of one body. It borrows the source, package and receiver, which
// must outlive it. Use: construct, walk_body once, finish once.
class BodyCtx {
 public:
  BodyCtx(std::string_view source, std::string_view package, std::string_view receiver,
          SyntaxLanguage language);

  // A Go method's receiver variable (c in func (c *Client) ...): calls
  // qualified with it are recorded as qualified with the receiver type, the
  // method set they reach, as self.m() and this.m() are in other languages.
  void set_receiver_variable(std::string_view variable) { receiver_variable_ = variable; }
  // Go variables with a written type (go_variable_types): a call on one is
  // recorded as qualified with its type (T or pkg.T), whose methods it
  // reaches. The receiver variable wins over a variable of the same name.
  void set_variable_types(std::vector<std::pair<std::string, std::string>> types) { variable_types_ = std::move(types); }

  void walk_body(TSNode body);
  SyntaxBody finish(TSNode body) &&;

 private:
  std::string_view source_;
  std::string_view package_;
  std::string_view receiver_;
  std::string receiver_variable_;
  std::vector<std::pair<std::string, std::string>> variable_types_;
  SyntaxLanguage language_;
  SyntaxBody out_;
};

// walk_body and finish in one call.
SyntaxBody walk_body(TSNode body, std::string_view source, std::string_view package,
                     std::string_view receiver, SyntaxLanguage language);

}  // namespace tavro::indexer::syntax
