/*
 * Downloads the assets of a release that fit this platform and reports progress through an
 * in-memory queue. download_update chooses the assets, refuses oversized ones, prepares the
 * folders, then runs one AssetStream per asset in turn, handing each the same sender. Sender and
 * receiver share one ProgressQueue; each marks its own departure there, so the reader stops
 * waiting and the sender stops queueing.
 */
#include "tavro/update/download.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "asset_stream.hpp"
#include "http.hpp"
#include "private_dir.hpp"

namespace tavro::update {

// The messages and both flags are read and changed only under the mutex. Either end may go first,
// as the other still holds the queue.
struct ProgressQueue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<DownloadProgress> messages;
  bool sender_gone = false;
  bool receiver_gone = false;
};

namespace {

// No release file is this large; a manifest that says so is refused before
// anything is fetched.
constexpr std::uint64_t kMaxAssetBytes = 4ULL * 1024 * 1024 * 1024;

constexpr std::string_view kDesktopProgram = "tavro-desktop";

// The first name with a match wins: a manifest with both the archive and the program yields only
// the archive. The pointers lead into `manifest`, which must outlive them.
std::vector<const Asset*> choose_assets(const ReleaseManifest& manifest) {
  for (std::string_view wanted : {kBundleArchive, kDesktopProgram}) {
    std::vector<const Asset*> chosen;
    for (const Asset& asset : manifest.assets) {
      if (asset.platform == kPlatform && asset.name == wanted) chosen.push_back(&asset);
    }
    if (!chosen.empty()) return chosen;
  }
  return {};
}

}  // namespace

ProgressSender& ProgressSender::operator=(ProgressSender&& other) noexcept {
  if (this != &other) {
    // The old queue is closed before it is replaced, otherwise its reader would wait forever.
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ProgressSender::~ProgressSender() { close(); }

void ProgressSender::close() {
  // A moved-from sender holds no queue, so destroying it does not close the channel.
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->sender_gone = true;
  }
  queue_->ready.notify_all();
  queue_.reset();
}

void ProgressSender::send(DownloadProgress message) {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return;
    queue_->messages.push_back(std::move(message));
  }
  queue_->ready.notify_one();
}

ProgressReceiver& ProgressReceiver::operator=(ProgressReceiver&& other) noexcept {
  if (this != &other) {
    leave();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ProgressReceiver::~ProgressReceiver() { leave(); }

void ProgressReceiver::leave() {
  if (!queue_) return;
  std::lock_guard lock(queue_->mutex);
  queue_->receiver_gone = true;
  queue_->messages.clear();
}

std::optional<DownloadProgress> ProgressReceiver::receive() {
  if (!queue_) return std::nullopt;
  std::unique_lock lock(queue_->mutex);
  // Messages left when the sender goes are still delivered, one per call; an empty queue after
  // this wait therefore means that the sender is gone.
  queue_->ready.wait(lock, [this] { return !queue_->messages.empty() || queue_->sender_gone; });
  if (queue_->messages.empty()) return std::nullopt;
  DownloadProgress message = std::move(queue_->messages.front());
  queue_->messages.pop_front();
  return message;
}

ProgressChannel progress_channel() {
  auto queue = std::make_shared<ProgressQueue>();
  return ProgressChannel{ProgressSender(queue), ProgressReceiver(queue)};
}

Expected<DownloadedUpdate, Error> download_update(const AvailableUpdate& update,
                                                  const std::filesystem::path& staging_root,
                                                  ProgressSender progress) {
  return download_update(update, staging_root, std::move(progress), HttpLimits{});
}

Expected<DownloadedUpdate, Error> download_update(const AvailableUpdate& update,
                                                  const std::filesystem::path& staging_root,
                                                  ProgressSender progress, const HttpLimits& limits) {
  const ReleaseManifest& manifest = update.manifest;
  const std::vector<const Asset*> chosen = choose_assets(manifest);
  if (chosen.empty()) return unexpected(Error(Error::NoAssetForPlatform{std::string(kPlatform)}));

  // The folder is named from the parsed version, so it is one plain name.
  auto version = parse_version(manifest.version);
  if (!version) return unexpected(std::move(version).error());
  const std::filesystem::path dir = staging_root / to_string(*version);
  // Checked before the folders are made, so a refused manifest leaves nothing on disk.
  for (const Asset* asset : chosen) {
    if (asset->size_bytes > kMaxAssetBytes) {
      return unexpected(Error(Error::Io{dir / asset->name, {}, "the manifest announces more than 4 GiB"}));
    }
  }
  TAVRO_TRY(ensure_private_dir(staging_root));
  TAVRO_TRY(ensure_private_dir(dir));

  auto client = HttpClient::create(to_string(update.current), limits);
  if (!client) return unexpected(std::move(client).error());

  DownloadedUpdate result{manifest.version, dir, {}};
  for (const Asset* asset : chosen) {
    const std::filesystem::path destination = dir / asset->name;
    // Each pass has its own stream, so an early return below destroys it and removes the partial
    // file. The handlers capture it by reference and must not outlive this pass.
    AssetStream stream(*asset, destination, progress, [] { return std::chrono::steady_clock::now(); });
    HttpClient::Handlers handlers{
        [&stream](std::optional<std::uint64_t> length) { return stream.start(length); },
        [&stream](std::string_view chunk) { return stream.write(chunk); }};
    TAVRO_TRY(client->get(asset->url, handlers));
    // get() only feeds the body in; the digest check and the rename happen here, so a path enters
    // `files` only once verified.
    TAVRO_TRY(stream.finish());
    result.files.push_back(destination);
  }
  return result;
}

}  // namespace tavro::update
