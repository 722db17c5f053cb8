#pragma once
// Fingerprints of a body's token stream. Each token is framed as
// tag 0x1F content 0x1E, with the class tags 'o' (operator), 'O' (operand)
// and 'k' (keyword). The body hash feeds the texts as they are; the token
// hash replaces each operand by '#' and the number of its first appearance,
// so a consistent renaming of identifiers and literals keeps it unchanged.

#include <string>
#include <vector>

#include "tavro/base/sha256.hpp"
#include "tavro/protocol/notifications.hpp"

namespace tavro::metrics {

// 64 lower-case hexadecimal digits, high nibble first.
std::string hex(const sha256::Digest& digest);

std::string body_hash(const protocol::SymbolBodyNotification& body);
std::string token_hash(const protocol::SymbolBodyNotification& body);

// The same hashes over a bare token list.
std::string body_hash(const std::vector<protocol::BodyToken>& tokens);
std::string token_hash(const std::vector<protocol::BodyToken>& tokens);

}  // namespace tavro::metrics
