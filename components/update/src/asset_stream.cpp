/*
 * Streams one response body into a partial file, hashing and counting it on the way, and gives it
 * the final name only after the digest matches. The calls go start, then write for each chunk,
 * then finish. After an error from one of them the partial file is left to the destructor, which
 * unlinks it.
 */
#include "asset_stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavro::update {
namespace {

constexpr std::uint64_t kMessageBytes = 64 * 1024;
constexpr std::chrono::milliseconds kMessageInterval{100};

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

AssetStream::AssetStream(const Asset& asset, std::filesystem::path destination, ProgressSender& progress,
                         Clock clock)
    : asset_(asset),
      destination_(std::move(destination)),
      partial_(destination_.string() + ".part"),
      progress_(progress),
      clock_(std::move(clock)) {}

AssetStream::~AssetStream() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_) ::unlink(partial_.c_str());
}

void AssetStream::send() {
  progress_.send(DownloadProgress{asset_.name, downloaded_, total_});
  // Both counters restart here, so the limits in write() measure from the last message sent,
  // whichever of them triggered it.
  since_message_ = 0;
  last_message_ = clock_();
}

Expected<void, Error> AssetStream::start(std::optional<std::uint64_t> content_length) {
  total_ = content_length.value_or(asset_.size_bytes);
  // O_TRUNC drops what an earlier run left behind, and O_NOFOLLOW makes the open fail when a
  // symbolic link holds this name.
  fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return unexpected(Error::io_errno(destination_));
  send();
  return {};
}

Expected<void, Error> AssetStream::write(std::string_view chunk) {
  // downloaded_ never exceeds size_bytes, so the subtraction cannot wrap. With 100 bytes announced
  // and 90 received, a chunk of 11 is refused before it is hashed or written.
  if (chunk.size() > asset_.size_bytes - downloaded_) {
    return unexpected(Error::network("the server sent more than the manifest's " +
                                     std::to_string(asset_.size_bytes) + " bytes of " + asset_.name));
  }
  hasher_.update(chunk);
  for (std::size_t done = 0; done < chunk.size();) {
    const ssize_t n = ::write(fd_, chunk.data() + done, chunk.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Error::io_errno(destination_));
    }
    done += static_cast<std::size_t>(n);
  }
  downloaded_ += chunk.size();
  since_message_ += chunk.size();
  if (since_message_ >= kMessageBytes || clock_() - last_message_ >= kMessageInterval) send();
  return {};
}

Expected<void, Error> AssetStream::finish() {
  const int fd = fd_;
  // Clearing fd_ first keeps the destructor from closing the same descriptor again.
  fd_ = -1;
  if (::fsync(fd) != 0 || ::close(fd) != 0) return unexpected(Error::io_errno(destination_));
  send();
  const std::string got = sha256::hex(hasher_.finish());
  const std::string want = lower_ascii(asset_.sha256);
  if (got != want) return unexpected(Error(Error::ChecksumMismatch{asset_.name, got, want}));
  if (::rename(partial_.c_str(), destination_.c_str()) != 0) return unexpected(Error::io_errno(destination_));
  kept_ = true;
  return {};
}

}  // namespace tavro::update
