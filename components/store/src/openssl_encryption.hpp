#pragma once
// The engine's bundled crypto can only decrypt; this supplies AES-GCM and
// AES-CTR (and CBC, which the engine may ask for) through OpenSSL, with the
// system's secure random generator for nonces and keys.

#include "duckdb.hpp"
#include "duckdb/common/encryption_state.hpp"

namespace tavro::store {

class OpensslEncryptionUtil final : public duckdb::EncryptionUtil {
 public:
  duckdb::shared_ptr<duckdb::EncryptionState> CreateEncryptionState(
      duckdb::EncryptionTypes::CipherType cipher, duckdb::idx_t key_len) const override;
  bool SupportsEncryption() override { return true; }
};

}  // namespace tavro::store
