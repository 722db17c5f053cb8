#pragma once
// Halstead volume and difficulty of a body's tokens: operand tokens are the
// operands, every other token is an operator.

#include <cstdint>

#include "tavro/protocol/notifications.hpp"

namespace tavro::metrics {

struct Halstead {
  double volume = 0.0;      // (N1 + N2) * log2(n1 + n2), 0 when n1 + n2 <= 1
  double difficulty = 0.0;  // (n1 / 2) * (N2 / n2), 0 without operands
  std::uint32_t distinct_operators = 0;  // n1
  std::uint32_t distinct_operands = 0;   // n2
  std::uint32_t total_operators = 0;     // N1
  std::uint32_t total_operands = 0;      // N2

  bool operator==(const Halstead&) const = default;
};

Halstead halstead(const protocol::SymbolBodyNotification& body);

}  // namespace tavro::metrics
