#pragma once
// SHA-256 over byte strings, one-shot or incremental.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tavro::sha256 {

using Digest = std::array<std::uint8_t, 32>;

class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  Digest finish();  // the hasher is spent afterwards

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest digest(std::string_view bytes);
// Lowercase hexadecimal of the digest (64 characters).
std::string hex(const Digest& digest);
std::string hex_digest(std::string_view bytes);

}  // namespace tavro::sha256
