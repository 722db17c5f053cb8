// The verified download: asset choice, staging, digests, progress and the
// refusals, against a real HTTPS server on 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "asset_stream.hpp"
#include "tavro/testing/release_server.hpp"
#include "tavro/update/download.hpp"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;

using testing::PublishedAsset;
using testing::ReleaseServer;
using testing::ServerOptions;

// Builds the result of a check by hand, so the download can be tested without a manifest on the
// server. The running version is fixed, and it is this one that appears in the user agent, not
// `version`.
AvailableUpdate update_with(std::vector<Asset> assets, std::string version = "0.1.0-preview.17") {
  AvailableUpdate update;
  update.manifest.version = std::move(version);
  update.manifest.assets = std::move(assets);
  update.current = *parse_version("0.1.0-preview.16");
  return update;
}

Asset asset(const PublishedAsset& published) { return Asset{published.name, published.url, published.size_bytes, published.sha256, published.platform}; }

// Reads until receive() returns empty. Both callers give up their sender before calling, so the
// loop does not wait for messages that will never come.
std::vector<DownloadProgress> drain(ProgressReceiver& receiver) {
  std::vector<DownloadProgress> messages;
  while (auto message = receiver.receive()) messages.push_back(*message);
  return messages;
}

// lstat describes a link itself rather than its target, and the mask drops the file type but keeps
// the special bits. If the call fails, the zeroed struct gives mode 0, which cannot match an
// expected 0700.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class Download : public testing::UpdateEnvTest {
 protected:
  // Only names the path and creates nothing, because some tests check that the folder does not
  // exist afterwards.
  fs::path staging() const { return home_.path() / ".tavro" / "updates"; }
};

TEST_F(Download, ChoosesTheBundleArchiveElseTheDesktopProgramAndStagesVerifiedFiles) {
  ReleaseServer server;
  const std::string zip = "zip bytes";
  const std::string desktop = "desktop bytes";
  server.put("zip", zip);
  server.put("desktop", desktop);
  const Asset zip_asset = asset(testing::asset_for("tavro-app.zip", server.base() + "/zip", zip));
  const Asset desktop_asset = asset(testing::asset_for("tavro-desktop", server.base() + "/desktop", desktop));
  Asset upper_zip = zip_asset;
  // toupper is undefined for negative values, hence the cast to unsigned char before the call. The
  // digest stays the same value in capital letters and must still be accepted.
  for (char& c : upper_zip.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Asset other_platform_zip = zip_asset;
  other_platform_zip.platform = "darwin-arm64";

  struct Case {
    const char* name;
    std::vector<Asset> assets;
    std::string staged;
    std::string content;
  };
  // The first case lists the desktop program before the archive, so the choice cannot simply be
  // the first match. In the second the archive is for another platform and must be passed over.
  const Case cases[] = {
      {"both offered", {desktop_asset, zip_asset}, "tavro-app.zip", zip},
      {"desktop program only", {other_platform_zip, desktop_asset}, "tavro-desktop", desktop},
      {"upper-case digest", {upper_zip}, "tavro-app.zip", zip},
  };
  for (const Case& c : cases) {
    auto channel = progress_channel();
    auto result = download_update(update_with(c.assets), staging(), std::move(channel.sender));
    ASSERT_TRUE(result) << c.name << ": " << result.error().detail();
    const fs::path dir = staging() / "0.1.0-preview.17";
    EXPECT_EQ(result->version, "0.1.0-preview.17");
    EXPECT_EQ(result->dir, dir);
    EXPECT_EQ(result->files, std::vector<fs::path>{dir / c.staged}) << c.name;
    EXPECT_EQ(testing::read_text(dir / c.staged), c.content) << c.name;
    // The ".part" name is used while a download is under way and must be gone once the file has
    // its final name.
    EXPECT_FALSE(fs::exists(dir / (c.staged + ".part"))) << c.name;
    EXPECT_EQ(mode_of(staging()), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    const auto messages = drain(channel.receiver);
    ASSERT_GE(messages.size(), 2u) << c.name;
    // The first message reports 0 bytes and the last the full size, so a progress display starts
    // empty and ends complete even for a body this small.
    EXPECT_EQ(messages.front().downloaded, 0u);
    EXPECT_EQ(messages.back().downloaded, c.content.size());
    EXPECT_EQ(messages.back().total, c.content.size());
    // The first and third case stage the same name, so the file is removed to make sure that the
    // next case has to create its own.
    fs::remove_all(dir / c.staged);
  }
  // One request per case: the asset that was not chosen is never fetched.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/zip", "/desktop", "/zip"}));
  EXPECT_EQ(server.user_agents(), std::vector<std::string>(3, "tavro-update/0.1.0-preview.16"));
}

TEST_F(Download, NoAssetForThisPlatformMakesNoFolder) {
  auto on = [](std::string name, std::string platform) {
    return Asset{std::move(name), "https://127.0.0.1:1/x", 1, std::string(64, 'a'), std::move(platform)};
  };
  // Both name and platform must match exactly. A path in front of the name is not stripped, and
  // neither ".ZIP" nor "Linux" passes for its lower-case form.
  const std::vector<Asset> refused = {on("tavro-app.zip", "darwin-arm64"), on("tavro-desktop", "darwin-arm64"),
                                      on("../tavro-app.zip", "linux-x86_64"), on("/x/tavro-app.zip", "linux-x86_64"),
                                      on("tavro-app.ZIP", "linux-x86_64"), on("tavro-app.zip", "Linux-x86_64")};
  auto result = download_update(update_with(refused), staging(), progress_channel().sender);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "no asset for platform `linux-x86_64`");
  // The asset is chosen before the staging folder is made, so a download with nothing to fetch
  // leaves no trace.
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(Download, RefusedTransfersLeaveNoFileAndFetchNothingFurther) {
  const std::string body(200'000, 'z');
  ReleaseServer server(ServerOptions{.truncate = "/cut"});
  ReleaseServer elsewhere;
  server.put("good", body);
  server.put("cut", body);
  // The redirect target serves the very same body, so following the redirect would succeed and be
  // noticed, rather than fail for some other reason.
  elsewhere.put("good", body);
  ReleaseServer redirecting(ServerOptions{.redirect = "/moved=" + elsewhere.base() + "/good"});
  ReleaseServer stalled(ServerOptions{.stall = true});
  const HttpLimits one_second{std::chrono::seconds(1), std::chrono::seconds(1), std::nullopt};

  const Asset good = asset(testing::asset_for("tavro-app.zip", server.base() + "/good", body));
  Asset wrong_digest = good;
  wrong_digest.sha256 = sha256::hex_digest("something else");
  Asset truncated = good;
  truncated.url = server.base() + "/cut";
  Asset huge = good;
  // 2^40 bytes is 1 TiB, 256 times the limit of 4 GiB, so it is refused from the announced size
  // before a request is made.
  huge.size_bytes = 1ULL << 40;
  Asset plain_url = good;
  plain_url.url = "http://127.0.0.1:1/good";
  Asset redirected = good;
  redirected.url = redirecting.base() + "/moved";
  Asset smaller_than_sent = good;
  // Announces 199,999 bytes for a body of 200,000, so a single extra byte must be enough to refuse
  // the transfer.
  smaller_than_sent.size_bytes = body.size() - 1;
  Asset stalls = good;
  stalls.url = stalled.base() + "/good";

  struct Case {
    const char* name;
    Asset asset;
    std::string display;
    // Counts requests to `server` alone. The redirected and the stalled asset point to other
    // servers, which is why they show 0 although a connection is made.
    std::size_t requests_to_server;
  };
  const Case cases[] = {
      {"digest mismatch", wrong_digest, "downloaded file failed integrity check", 1},
      {"truncated body", truncated, "update server unreachable", 1},
      {"size above 4 GiB", huge, "couldn't save update", 0},
      {"http asset URL", plain_url, "update server unreachable", 0},
      {"redirect to another origin", redirected, "update server unreachable", 0},
      {"more bytes than announced", smaller_than_sent, "update server unreachable", 1},
      {"server that never answers", stalls, "update server unreachable", 0},
  };
  const fs::path staged = staging() / "0.1.0-preview.17" / "tavro-app.zip";
  for (const Case& c : cases) {
    // The server's request list keeps growing over the cases, so each case compares it with its
    // own starting length.
    const std::size_t before = server.requests().size();
    // The good asset stands second in each list. A download that fell back to it after a failure
    // would succeed, add a request and leave a staged file.
    auto result = download_update(update_with({c.asset, good}), staging(), progress_channel().sender, one_second);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), c.display) << c.name << ": " << result.error().detail();
    EXPECT_EQ(server.requests().size() - before, c.requests_to_server) << c.name;
    EXPECT_FALSE(fs::exists(staged)) << c.name;
    EXPECT_FALSE(fs::exists(staged.string() + ".part")) << c.name;
  }
  EXPECT_TRUE(elsewhere.requests().empty());
  // The redirecting server was asked once, and the line above shows that its answer was not
  // followed to the other origin.
  EXPECT_EQ(redirecting.requests().size(), 1u);

  // Repeats the mismatch with the default limits to look inside the error: `got` is the digest of
  // the bytes received and `want` the one announced.
  auto mismatch = download_update(update_with({wrong_digest}), staging(), progress_channel().sender);
  ASSERT_FALSE(mismatch);
  const auto* detail = mismatch.error().get<Error::ChecksumMismatch>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->asset, "tavro-app.zip");
  EXPECT_EQ(detail->got, sha256::hex_digest(body));
  EXPECT_EQ(detail->want, wrong_digest.sha256);
}

TEST_F(Download, StagingRootThatIsALinkIsRefusedBeforeAnyRequest) {
  ReleaseServer server;
  server.put("good", "abc");
  const Asset good = asset(testing::asset_for("tavro-app.zip", server.base() + "/good", "abc"));
  testing::TempDir elsewhere;
  // Only the parent folder is created, since the link itself has to take the place of the staging
  // folder.
  fs::create_directories(staging().parent_path());
  fs::create_directory_symlink(elsewhere.path(), staging());
  auto result = download_update(update_with({good}), staging(), progress_channel().sender);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "couldn't save update");
  EXPECT_TRUE(server.requests().empty());
  // The link's target is a real, writable folder, so being empty shows that nothing was written
  // through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

TEST_F(Download, ADroppedReceiverDoesNotStopTheDownload) {
  const std::string body(300'000, 'q');
  ReleaseServer server(ServerOptions{.no_length = "/good"});
  server.put("good", body);
  auto channel = progress_channel();
  { ProgressReceiver gone = std::move(channel.receiver); }
  // The receiver is already destroyed here, so no progress message can be delivered during the
  // whole transfer. Progress is optional: that must neither fail nor shorten the download.
  auto result = download_update(update_with({asset(testing::asset_for("tavro-app.zip", server.base() + "/good", body))}),
                                staging(), std::move(channel.sender));
  ASSERT_TRUE(result) << result.error().detail();
  EXPECT_EQ(testing::read_text(result->files.at(0)), body);
}

TEST(AssetStreamProgress, MessagesAreThrottledBy64KiBOr100Ms) {
  testing::TempDir dir;
  const std::string chunk(1000, 'x');
  struct Case {
    const char* name;
    std::optional<std::uint64_t> content_length;
    std::chrono::milliseconds gap;
    std::size_t chunks;
    std::vector<std::uint64_t> expected;  // `downloaded` of every message
    std::uint64_t total;
  };
  // A message is due after 65,536 bytes or 100 ms, whichever comes first. With 1000-byte chunks 1
  // ms apart, 66 chunks are the first to pass the byte limit after only 66 ms, giving 66,000,
  // 132,000 and 198,000; finishing adds 200,000. With 100 ms gaps each chunk is reported, and
  // finishing repeats 3000, so the last value appears twice.
  const Case cases[] = {
      {"1000-byte chunks 1 ms apart, with a content length", 200'000, std::chrono::milliseconds(1), 200,
       {0, 66'000, 132'000, 198'000, 200'000}, 200'000},
      {"no content length: the manifest's size", std::nullopt, std::chrono::milliseconds(1), 70,
       {0, 66'000, 70'000}, 123'456},
      {"chunks 100 ms apart", 3000, std::chrono::milliseconds(100), 3, {0, 1000, 2000, 3000, 3000}, 3000},
  };
  for (const Case& c : cases) {
    std::string body;
    for (std::size_t i = 0; i < c.chunks; ++i) body += chunk;
    // The announced size must not be below the body, as extra bytes are refused, hence the larger
    // of the two. In the last case it is 123,456 while the total reported is 3000: a content
    // length takes precedence over the manifest's size.
    const Asset published{"tavro-app.zip", "https://unused", 123'456 > body.size() ? 123'456 : body.size(),
                     sha256::hex_digest(body), "linux-x86_64"};
    auto channel = progress_channel();
    auto now = std::chrono::steady_clock::time_point{};
    {
      // The clock reads `now` by reference, so time moves only where the loop adds to it and the
      // throttling does not depend on the speed of the machine.
      AssetStream stream(published, dir.path() / "tavro-app.zip", channel.sender, [&now] { return now; });
      ASSERT_TRUE(stream.start(c.content_length)) << c.name;
      for (std::size_t i = 0; i < c.chunks; ++i) {
        now += c.gap;
        ASSERT_TRUE(stream.write(chunk)) << c.name;
      }
      ASSERT_TRUE(stream.finish()) << c.name;
    }
    { ProgressSender done = std::move(channel.sender); }
    std::vector<std::uint64_t> downloaded;
    for (const auto& message : drain(channel.receiver)) {
      downloaded.push_back(message.downloaded);
      EXPECT_EQ(message.total, c.total) << c.name;
      EXPECT_EQ(message.asset, "tavro-app.zip");
    }
    // Comparing the full list catches both missing and surplus messages, which a check of the
    // first and last would not.
    EXPECT_EQ(downloaded, c.expected) << c.name;
    EXPECT_EQ(testing::read_text(dir.path() / "tavro-app.zip"), body) << c.name;
  }
}

}  // namespace
}  // namespace tavro::update
