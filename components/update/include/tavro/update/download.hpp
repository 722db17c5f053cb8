#pragma once
// The verified download: fetches the release files meant for this platform
// into a staging folder, hashing each as it arrives, and keeps a file only
// when its SHA-256 matches the manifest.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/base/expected.hpp"
#include "tavro/update/check.hpp"
#include "tavro/update/errors.hpp"

namespace tavro::update {

// The staged file that holds the whole bundle, the one the apply installs.
inline constexpr std::string_view kBundleArchive = "tavro-app.zip";

struct DownloadProgress {
  std::string asset;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // the response's content length, else the asset's size_bytes
};

struct DownloadedUpdate {
  std::string version;  // the manifest's version text
  std::filesystem::path dir;
  std::vector<std::filesystem::path> files;  // verified, in download order
};

// An unbounded queue of progress messages between the download (sender) and
// one reader. The queue closes when the sender is released; sending after the
// reader is gone drops the message.
struct ProgressQueue;

class ProgressSender {
 public:
  explicit ProgressSender(std::shared_ptr<ProgressQueue> queue) : queue_(std::move(queue)) {}
  ProgressSender(ProgressSender&&) noexcept = default;
  ProgressSender& operator=(ProgressSender&&) noexcept;
  ~ProgressSender();

  void send(DownloadProgress message);

 private:
  void close();
  std::shared_ptr<ProgressQueue> queue_;
};

class ProgressReceiver {
 public:
  explicit ProgressReceiver(std::shared_ptr<ProgressQueue> queue) : queue_(std::move(queue)) {}
  ProgressReceiver(ProgressReceiver&&) noexcept = default;
  ProgressReceiver& operator=(ProgressReceiver&&) noexcept;
  ~ProgressReceiver();

  // Waits for the next message; none once the sender is released and every
  // message has been read.
  std::optional<DownloadProgress> receive();

 private:
  void leave();
  std::shared_ptr<ProgressQueue> queue_;
};

struct ProgressChannel {
  ProgressSender sender;
  ProgressReceiver receiver;
};
ProgressChannel progress_channel();

// Chooses the assets of kPlatform named "tavro-app.zip" (else those named
// "tavro-desktop") and stages each in `staging_root`/{version}/{name}. The
// staging root and the release folder are private (0700) and must be real
// folders owned by the user. A file is written as "{name}.part" and renamed
// once its digest matches; it is removed on any failure. `progress` is
// released when the download ends.
Expected<DownloadedUpdate, Error> download_update(const AvailableUpdate& update,
                                                  const std::filesystem::path& staging_root,
                                                  ProgressSender progress);
Expected<DownloadedUpdate, Error> download_update(const AvailableUpdate& update,
                                                  const std::filesystem::path& staging_root,
                                                  ProgressSender progress, const HttpLimits& limits);

}  // namespace tavro::update
