/*
 * Counts a body's tokens in one pass, as totals and as sets of distinct texts, then derives volume
 * and difficulty from those counts. A body without tokens gives all zeros.
 */
#include "tavro/metrics/halstead.hpp"

#include <cmath>
#include <string_view>
#include <unordered_set>

#include "tavro/base/saturate.hpp"

namespace tavro::metrics {

Halstead halstead(const protocol::SymbolBodyNotification& body) {
  std::unordered_set<std::string_view> operators;
  std::unordered_set<std::string_view> operands;
  std::uint64_t operator_count = 0;
  std::uint64_t operand_count = 0;
  for (const auto& token : body.tokens) {
    if (token.cls == protocol::TokenClass::Operand) {
      operands.insert(token.text);
      ++operand_count;
    } else {
      operators.insert(token.text);
      ++operator_count;
    }
  }

  Halstead result;
  result.distinct_operators = sat::narrow<std::uint32_t>(operators.size());
  result.distinct_operands = sat::narrow<std::uint32_t>(operands.size());
  result.total_operators = sat::narrow<std::uint32_t>(operator_count);
  result.total_operands = sat::narrow<std::uint32_t>(operand_count);

  const double n1 = result.distinct_operators;
  const double n2 = result.distinct_operands;
  // Widened before the addition so that two large totals cannot wrap.
  const double total = static_cast<double>(result.total_operators) + result.total_operands;
  // The guard keeps log2(0) out. With 2 distinct operators, 2 distinct operands and totals of 3
  // each, volume is 6 * 2 = 12 and difficulty is 1 * 1.5 = 1.5.
  if (n1 + n2 > 1.0) result.volume = total * std::log2(n1 + n2);
  if (n2 > 0.0) result.difficulty = (n1 / 2.0) * (result.total_operands / n2);
  return result;
}

}  // namespace tavro::metrics
