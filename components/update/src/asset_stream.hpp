#pragma once
// One asset's body on its way to disk: written to "{destination}.part",
// hashed and counted as it arrives, progress sent at most once per 64 KiB or
// 100 ms, and renamed to the destination only when the digest matches.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavro/base/expected.hpp"
#include "tavro/base/sha256.hpp"
#include "tavro/update/check.hpp"
#include "tavro/update/download.hpp"

namespace tavro::update {

class AssetStream {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  AssetStream(const Asset& asset, std::filesystem::path destination, ProgressSender& progress, Clock clock);
  AssetStream(const AssetStream&) = delete;
  AssetStream& operator=(const AssetStream&) = delete;
  // Removes the partial file unless finish() succeeded.
  ~AssetStream();

  // The response began: opens the partial file and sends the first message.
  Expected<void, Error> start(std::optional<std::uint64_t> content_length);
  Expected<void, Error> write(std::string_view chunk);
  // The body ended: the last message, the digest check and the rename.
  Expected<void, Error> finish();

 private:
  void send();

  const Asset& asset_;
  std::filesystem::path destination_;
  std::filesystem::path partial_;
  ProgressSender& progress_;
  Clock clock_;
  int fd_ = -1;
  bool kept_ = false;
  sha256::Hasher hasher_;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
  std::uint64_t since_message_ = 0;
  std::chrono::steady_clock::time_point last_message_{};
};

}  // namespace tavro::update
