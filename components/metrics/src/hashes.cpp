/*
 * Turns a token list into a SHA-256 fingerprint by feeding one framed token after another to a
 * hasher. The overloads for a whole body pass its tokens on, so both forms give the same hash.
 */
#include "tavro/metrics/hashes.hpp"

#include <string_view>
#include <unordered_map>

namespace tavro::metrics {
namespace {

constexpr char kAfterTag = '\x1F';
constexpr char kAfterContent = '\x1E';

// The separators mark where a token ends, so "ab", "c" and "a", "bc" feed different bytes.
void feed(sha256::Hasher& hasher, char tag, std::string_view content) {
  const char head[2] = {tag, kAfterTag};
  hasher.update(head, sizeof head);
  hasher.update(content);
  hasher.update(&kAfterContent, 1);
}

}  // namespace

std::string hex(const sha256::Digest& digest) { return sha256::hex(digest); }

std::string body_hash(const std::vector<protocol::BodyToken>& tokens) {
  sha256::Hasher hasher;
  for (const auto& token : tokens) feed(hasher, protocol::tag(token.cls), token.text);
  return hex(hasher.finish());
}

std::string token_hash(const std::vector<protocol::BodyToken>& tokens) {
  sha256::Hasher hasher;
  std::unordered_map<std::string_view, std::uint64_t> operand_numbers;
  for (const auto& token : tokens) {
    if (token.cls != protocol::TokenClass::Operand) {
      feed(hasher, protocol::tag(token.cls), token.text);
      continue;
    }
    // The size is read before the insertion, so numbers start at 0 and a known operand keeps its
    // own: a, b, a feeds #0, #1, #0.
    const auto [it, inserted] = operand_numbers.try_emplace(token.text, operand_numbers.size());
    feed(hasher, protocol::tag(token.cls), "#" + std::to_string(it->second));
  }
  return hex(hasher.finish());
}

std::string body_hash(const protocol::SymbolBodyNotification& body) {
  return body_hash(body.tokens);
}

std::string token_hash(const protocol::SymbolBodyNotification& body) {
  return token_hash(body.tokens);
}

}  // namespace tavro::metrics
