/*
 * Finds the database key, either from the TAVRO_DB_KEY variable as hex or by hashing a fixed label
 * with the machine identifier. discover chooses between the two, and a key that is set but
 * malformed is an error, not a reason to fall back.
 */
#include "tavro/store/key.hpp"

#include <openssl/crypto.h>

#include "tavro/base/platform.hpp"
#include "tavro/base/sha256.hpp"
#include "text.hpp"

namespace tavro::store {

namespace {

// Fixed for the life of the file format: a store created under one label
// cannot be opened under another.
constexpr std::string_view kDerivationLabel = "tavro-db-key-v1|";
static_assert(kDerivationLabel.size() == 16);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Expected<DbKey, StoreError> parse_key_text(std::string_view raw) {
  std::string_view digits = text::trim(raw);
  while (digits.substr(0, 2) == "0x") digits.remove_prefix(2);
  // The message gives the length only, so the key text does not end up in an error.
  if (digits.size() != 64) {
    return unexpected(StoreError::key_unavailable("TAVRO_DB_KEY must be 64 hex chars, got " +
                                                  std::to_string(digits.size())));
  }
  DbKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    int high = hex_value(digits[2 * i]);
    int low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) {
      // Clears the bytes already decoded before the early return.
      OPENSSL_cleanse(key.data(), key.size());
      return unexpected(StoreError::key_unavailable("TAVRO_DB_KEY contains non-hex characters"));
    }
    key[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return key;
}

DbKey derive_key(std::string_view machine_identifier) {
  sha256::Hasher hasher;
  hasher.update(kDerivationLabel);
  // Trimmed so that a trailing newline in the identifier does not change the key.
  hasher.update(text::trim(machine_identifier));
  return hasher.finish();
}

Expected<DbKey, StoreError> discover() {
  auto configured = platform::env("TAVRO_DB_KEY");
  if (configured.set && text::is_valid_utf8(configured.value)) {
    auto key = parse_key_text(configured.value);
    // Must follow the parse, which reads this buffer through a view.
    OPENSSL_cleanse(configured.value.data(), configured.value.size());
    return key;
  }
  auto identifier = platform::machine_id();
  if (!identifier) {
    return unexpected(
        StoreError::key_unavailable(identifier.error().source + ": " + identifier.error().message));
  }
  // Without this check, machines with an empty identifier would all derive the same key.
  if (text::trim(*identifier).empty()) {
    return unexpected(StoreError::key_unavailable("machine-id: the machine identifier is empty"));
  }
  return derive_key(*identifier);
}

// Writes the high half first, so 0xAF gives "af" and parse_key_text can read the result back.
std::string key_hex(const DbKey& key) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t byte : key) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

}  // namespace tavro::store
