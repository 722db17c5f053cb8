/*
 * Implements DuckDB's encryption interface with OpenSSL's EVP ciphers. The factory at the end
 * creates a state for one cipher and key length; each message then runs through an Initialize
 * call, one or more Process calls and Finalize. All three steps work on the same EVP context, so a
 * state handles one message at a time, and initializing again starts a new one. OpenSSL failures
 * come out as DuckDB exceptions.
 */
#include "openssl_encryption.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

namespace tavro::store {

namespace {

using duckdb::EncryptionTypes;

// The key length in bytes picks the AES variant, so 32 gives AES-256, and an unlisted pair throws.
// The returned objects belong to OpenSSL and must not be freed.
const EVP_CIPHER* cipher_for(EncryptionTypes::CipherType cipher, duckdb::idx_t key_len) {
  switch (cipher) {
    case EncryptionTypes::GCM:
      if (key_len == 16) return EVP_aes_128_gcm();
      if (key_len == 24) return EVP_aes_192_gcm();
      if (key_len == 32) return EVP_aes_256_gcm();
      break;
    case EncryptionTypes::CTR:
      if (key_len == 16) return EVP_aes_128_ctr();
      if (key_len == 24) return EVP_aes_192_ctr();
      if (key_len == 32) return EVP_aes_256_ctr();
      break;
    case EncryptionTypes::CBC:
      if (key_len == 16) return EVP_aes_128_cbc();
      if (key_len == 24) return EVP_aes_192_cbc();
      if (key_len == 32) return EVP_aes_256_cbc();
      break;
    default:
      break;
  }
  throw duckdb::InvalidInputException("unsupported cipher %s with a key of %llu bytes",
                                      EncryptionTypes::CipherToString(cipher), key_len);
}

// EVP calls take lengths as int, so a larger value would be cut or turn negative in the cast.
// INT_MAX itself still passes.
int checked_int(duckdb::idx_t length) {
  if (length > static_cast<duckdb::idx_t>(INT_MAX)) {
    throw duckdb::InvalidInputException("encryption buffer too large");
  }
  return static_cast<int>(length);
}

class OpensslState final : public duckdb::EncryptionState {
 public:
  OpensslState(EncryptionTypes::CipherType cipher_p, duckdb::idx_t key_len_p)
      : EncryptionState(cipher_p, key_len_p),
        context_(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
    if (!context_) throw duckdb::InternalException("EVP_CIPHER_CTX_new failed");
  }

  void InitializeEncryption(duckdb::const_data_ptr_t iv, duckdb::idx_t iv_len,
                            duckdb::const_data_ptr_t key, duckdb::idx_t key_len_p,
                            duckdb::const_data_ptr_t aad, duckdb::idx_t aad_len) override {
    initialize(EncryptionTypes::ENCRYPT, iv, iv_len, key, key_len_p, aad, aad_len);
  }

  void InitializeDecryption(duckdb::const_data_ptr_t iv, duckdb::idx_t iv_len,
                            duckdb::const_data_ptr_t key, duckdb::idx_t key_len_p,
                            duckdb::const_data_ptr_t aad, duckdb::idx_t aad_len) override {
    initialize(EncryptionTypes::DECRYPT, iv, iv_len, key, key_len_p, aad, aad_len);
  }

  // Returns the bytes written, which for CBC can differ from in_len: encrypting 20 bytes as the
  // first call writes 16 and holds 4 back for Finalize. Callers must advance their output by the
  // returned count. The CBC check asks for a spare block, so those 20 bytes need an out_len of at
  // least 36.
  size_t Process(duckdb::const_data_ptr_t in, duckdb::idx_t in_len, duckdb::data_ptr_t out,
                 duckdb::idx_t out_len) override {
    // OpenSSL handles in-place stream ciphers, but CBC may hold back a block.
    if (cipher == EncryptionTypes::CBC && out_len < in_len + 16) {
      throw duckdb::InvalidInputException("output buffer too small for CBC");
    }
    if (cipher != EncryptionTypes::CBC && out_len < in_len) {
      throw duckdb::InvalidInputException("output buffer smaller than input");
    }
    int written = 0;
    if (EVP_CipherUpdate(context_.get(), out, &written, in, checked_int(in_len)) != 1) {
      throw duckdb::IOException("encryption or decryption failed");
    }
    return static_cast<size_t>(written);
  }

  size_t Finalize(duckdb::data_ptr_t out, duckdb::idx_t, duckdb::data_ptr_t tag,
                  duckdb::idx_t tag_len) override {
    // On decryption the expected tag must be set before the final call, because that call does the
    // comparison. Process has already written plaintext by then, so the output must not be relied
    // on until Finalize returns.
    if (cipher == EncryptionTypes::GCM && mode_ == EncryptionTypes::DECRYPT) {
      if (EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_SET_TAG, checked_int(tag_len), tag) != 1) {
        throw duckdb::IOException("could not set the authentication tag");
      }
    }
    int written = 0;
    // GCM and CTR write nothing here. CBC encryption writes the last padded block: after 20 bytes
    // of input, the 4 held back become 16, for 32 in total.
    if (EVP_CipherFinal_ex(context_.get(), out, &written) != 1) {
      // A tag mismatch gets its own exception type, since a wrong key or altered data shows up
      // here and not in Process.
      if (cipher == EncryptionTypes::GCM && mode_ == EncryptionTypes::DECRYPT) {
        throw duckdb::InvalidInputException(
            "Computed AES tag differs from read AES tag, are you using the right key?");
      }
      throw duckdb::IOException("encryption or decryption failed at finalization");
    }
    // On encryption the tag exists only after the final call, so it is read last.
    if (cipher == EncryptionTypes::GCM && mode_ == EncryptionTypes::ENCRYPT) {
      if (EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, checked_int(tag_len), tag) != 1) {
        throw duckdb::IOException("could not read the authentication tag");
      }
    }
    return static_cast<size_t>(written);
  }

  // Does not touch the cipher context, so it works before any Initialize call.
  void GenerateRandomData(duckdb::data_ptr_t data, duckdb::idx_t len) override {
    if (RAND_bytes(data, checked_int(len)) != 1) {
      throw duckdb::IOException("the secure random generator failed");
    }
  }

 private:
  void initialize(EncryptionTypes::Mode mode, duckdb::const_data_ptr_t iv, duckdb::idx_t iv_len,
                  duckdb::const_data_ptr_t key, duckdb::idx_t key_len_p,
                  duckdb::const_data_ptr_t aad, duckdb::idx_t aad_len) {
    // The cipher is picked by the length given on construction, so a key of another length would
    // be read wrongly by OpenSSL.
    if (key_len_p != key_len) {
      throw duckdb::InternalException("Invalid encryption key length, expected %llu, got %llu",
                                      key_len, key_len_p);
    }
    mode_ = mode;
    // Resolved here, not on construction: states made only for random data
    // may carry any key length.
    evp_cipher_ = cipher_for(cipher, key_len);
    const int enc = mode == EncryptionTypes::ENCRYPT ? 1 : 0;
    EVP_CIPHER_CTX* ctx = context_.get();
    // The reset drops what an earlier message left behind. This first init sets only the cipher
    // and direction, because GCM's nonce length has to be set before the nonce itself is read.
    if (EVP_CIPHER_CTX_reset(ctx) != 1 ||
        EVP_CipherInit_ex(ctx, evp_cipher_, nullptr, nullptr, nullptr, enc) != 1) {
      throw duckdb::IOException("could not initialise the cipher");
    }
    // Declared outside the branch because iv may point into it until the second init below has
    // read it.
    std::vector<unsigned char> counter_block;
    if (cipher == EncryptionTypes::GCM) {
      if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, checked_int(iv_len), nullptr) != 1) {
        throw duckdb::IOException("could not set the nonce length");
      }
    } else {
      // CTR and CBC take one full block; a shorter nonce starts the counter at zero.
      const auto block = static_cast<duckdb::idx_t>(EVP_CIPHER_iv_length(evp_cipher_));
      if (iv_len > block) throw duckdb::InvalidInputException("nonce longer than a cipher block");
      // With AES the block is 16 bytes, so a 12-byte nonce is followed by four zero bytes.
      counter_block.assign(block, 0);
      std::copy(iv, iv + iv_len, counter_block.begin());
      iv = counter_block.data();
    }
    // The null cipher keeps the one chosen above; only the key and nonce are added.
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, key, iv, enc) != 1) {
      throw duckdb::IOException("could not set the key and nonce");
    }
    // Padding adds 1 to 16 bytes, so even input of whole blocks grows by one block.
    if (cipher == EncryptionTypes::CBC) EVP_CIPHER_CTX_set_padding(ctx, 1);
    if (aad_len > 0) {
      // A null output tells GCM to take the input as associated data, which the tag covers but
      // which is not written out. It has to come before the message's first Process call.
      int ignored = 0;
      if (EVP_CipherUpdate(ctx, nullptr, &ignored, aad, checked_int(aad_len)) != 1) {
        throw duckdb::IOException("could not add the associated data");
      }
    }
  }

  const EVP_CIPHER* evp_cipher_ = nullptr;
  // The deleter frees the context with the state, also when a call throws halfway.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context_;
  // Kept because Finalize must know whether to check a tag or produce one.
  EncryptionTypes::Mode mode_ = EncryptionTypes::ENCRYPT;
};

}  // namespace

// Does not check the cipher and key length pair; an unsupported one throws at the first Initialize
// call.
duckdb::shared_ptr<duckdb::EncryptionState> OpensslEncryptionUtil::CreateEncryptionState(
    EncryptionTypes::CipherType cipher, duckdb::idx_t key_len) const {
  return duckdb::make_shared_ptr<OpensslState>(cipher, key_len);
}

}  // namespace tavro::store
