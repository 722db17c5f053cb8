#pragma once
// The 32-byte database key: from TAVRO_DB_KEY, or derived from the machine
// identifier so that the same computer always opens its own store.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/base/expected.hpp"
#include "tavro/store/error.hpp"

namespace tavro::store {

using DbKey = std::array<std::uint8_t, 32>;

// TAVRO_DB_KEY when set (64 hex digits, surrounding blanks and leading "0x"
// prefixes ignored), else the key derived from the machine identifier.
// Failures are KeyUnavailable; their texts never contain key material.
Expected<DbKey, StoreError> discover();

// The key of a TAVRO_DB_KEY value (the rules of discover()).
Expected<DbKey, StoreError> parse_key_text(std::string_view text);

// SHA-256 over the fixed derivation label and the trimmed identifier.
DbKey derive_key(std::string_view machine_identifier);

// The 64 lower-case hex digits the engine receives.
std::string key_hex(const DbKey& key);

}  // namespace tavro::store
