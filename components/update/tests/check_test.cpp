// The release check against a real HTTPS server on 127.0.0.1.

#include <gtest/gtest.h>

#include "tavro/fs/text.hpp"
#include "tavro/testing/release_server.hpp"
#include "tavro/update/check.hpp"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;

using testing::ReleaseServer;
using testing::ServerOptions;

// The pointers in the tests are ranked against this version, so changing it shifts which of them
// count as equal, older or newer.
constexpr const char* kRunning = "0.1.0-preview.16";

// Offered and None both stand for a check that succeeded, with and without an update; the other
// values are kinds of error.
enum class Outcome { Offered, None, Network, EmptyChannel, InvalidVersion };

// Reduces a result to one value that the case tables can compare. An error of another kind is
// recorded as a test failure; the Network returned after it only satisfies the return type and
// cannot make the test pass.
Outcome outcome_of(const Expected<std::optional<AvailableUpdate>, Error>& result) {
  if (result) return result->has_value() ? Outcome::Offered : Outcome::None;
  if (result.error().is<Error::Network>()) return Outcome::Network;
  if (result.error().is<Error::EmptyChannel>()) return Outcome::EmptyChannel;
  if (result.error().is<Error::InvalidVersion>()) return Outcome::InvalidVersion;
  ADD_FAILURE() << result.error().detail();
  return Outcome::Network;
}

std::string manifest_with(const std::string& version) { return testing::manifest_json(version, {}); }

class Check : public testing::UpdateEnvTest {};

TEST_F(Check, TrimmedPointerNamesTheManifestPathWhateverTheBaseSlashes) {
  ReleaseServer server;
  // The spaces and the line end must not reach the manifest's URL, which is built from the trimmed
  // version.
  server.put("releases/latest.txt", "  0.1.0-preview.17\r\n");
  server.put("releases/0.1.0-preview.17/manifest.json", manifest_with("0.1.0-preview.17"));
  for (const std::string& base : {server.base(), server.base() + "///"}) {
    auto result = check_for_update(base, kRunning);
    ASSERT_TRUE(result) << result.error().detail();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->manifest.version, "0.1.0-preview.17");
    EXPECT_EQ(to_string((*result)->current), kRunning);
  }
  const std::vector<std::string> one_check = {"/releases/latest.txt", "/releases/0.1.0-preview.17/manifest.json"};
  std::vector<std::string> both = one_check;
  both.insert(both.end(), one_check.begin(), one_check.end());
  // Compares order as well as content: the pointer comes first, then the manifest. The base with
  // three trailing slashes must give the same paths as the plain one, without doubled slashes.
  EXPECT_EQ(server.requests(), both);
  // Two checks of two requests each give four entries. The agent carries the running version, not
  // the offered one.
  EXPECT_EQ(server.user_agents(), std::vector<std::string>(4, "tavro-update/0.1.0-preview.16"));
}

TEST_F(Check, PointerDecidesWhetherAManifestIsFetched) {
  struct Case {
    const char* name;
    std::string pointer;
    Outcome outcome;
    std::size_t requests;
  };
  // One request means that the pointer alone settled the check, two that the manifest was fetched
  // as well. "0.1.0" is offered because a release ranks above its pre-releases, and "+7" because
  // build metadata breaks a tie. "v0.1.0" fails since "v0" is not a number.
  const Case cases[] = {
      {"equal", "0.1.0-preview.16", Outcome::None, 1},
      {"older", "0.0.9\n", Outcome::None, 1},
      {"release above its pre-release", "0.1.0", Outcome::Offered, 2},
      {"build metadata breaks the tie", "0.1.0-preview.16+7", Outcome::Offered, 2},
      {"empty after trimming", " \r\n\t", Outcome::EmptyChannel, 1},
      {"leading v", "v0.1.0", Outcome::InvalidVersion, 1},
  };
  for (const Case& c : cases) {
    ReleaseServer server;
    server.put("releases/latest.txt", c.pointer);
    // The leading "::tavro" is needed because plain `fs` is an alias for std::filesystem in this
    // namespace.
    const std::string trimmed(::tavro::fs::trim_whitespace(c.pointer));
    // A matching manifest is published in each case, even where it should not be read, so a
    // needless fetch would be answered and show up in the outcome or the request count.
    server.put("releases/" + trimmed + "/manifest.json", manifest_with(trimmed));
    auto result = check_for_update(server.base(), kRunning);
    EXPECT_EQ(outcome_of(result), c.outcome) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    if (c.outcome == Outcome::InvalidVersion) {
      EXPECT_EQ(result.error().get<Error::InvalidVersion>()->value, "v0.1.0");
    }
  }
}

TEST_F(Check, ManifestIsValidatedAgainstItsShapeAndThePointer) {
  const std::string asset =
      R"({"name":"tavro-app.zip","url":"https://127.0.0.1/a","size_bytes":5,"sha256":"ab","platform":"linux-x86_64"})";
  // The pieces are pasted in as raw JSON: `version` brings its own quotes, and `extra` and
  // `assets` each start with a comma. An empty `assets` therefore leaves the key out altogether,
  // rather than giving an empty list.
  auto manifest = [&asset](const std::string& version, const std::string& extra, const std::string& assets) {
    return R"({"version":)" + version + R"(,"build":"b","channel":"preview")" + extra + assets + "}";
  };
  const std::string assets = R"(,"assets":[)" + asset + "]";
  struct Case {
    const char* name;
    std::string body;
    Outcome outcome;
  };
  // A valid manifest that names another version than the pointer counts as no update, not as an
  // error. A version that does not parse is InvalidVersion, while a wrong shape is reported as
  // Network. Repeated keys are refused at both levels, null is accepted for the optional notes but
  // a number is not, and a size must be a whole number of at least 0.
  const Case cases[] = {
      {"plain", manifest(R"("0.1.0-preview.17")", "", assets), Outcome::Offered},
      {"version with spaces", manifest(R"(" 0.1.0-preview.17 ")", "", assets), Outcome::Offered},
      {"unknown keys and null notes",
       manifest(R"("0.1.0-preview.17")", R"(,"x":[1,{"y":2}],"notes_md":null,"min_supported":null)", assets),
       Outcome::Offered},
      {"other version than the pointer", manifest(R"("0.1.0-preview.18")", "", assets), Outcome::None},
      {"version not a version", manifest(R"("latest")", "", assets), Outcome::InvalidVersion},
      {"no assets", manifest(R"("0.1.0-preview.17")", "", ""), Outcome::Network},
      {"negative size",
       manifest(R"("0.1.0-preview.17")", "", R"(,"assets":[{"name":"a","url":"u","size_bytes":-1,"sha256":"s","platform":"p"}])"),
       Outcome::Network},
      {"fractional size",
       manifest(R"("0.1.0-preview.17")", "", R"(,"assets":[{"name":"a","url":"u","size_bytes":1.5,"sha256":"s","platform":"p"}])"),
       Outcome::Network},
      {"a key twice", manifest(R"("0.1.0-preview.17")", R"(,"build":"c")", assets), Outcome::Network},
      {"a key twice inside an asset",
       manifest(R"("0.1.0-preview.17")", "", R"(,"assets":[{"name":"a","name":"b","url":"u","size_bytes":1,"sha256":"s","platform":"p"}])"),
       Outcome::Network},
      {"notes of the wrong type", manifest(R"("0.1.0-preview.17")", R"(,"notes_md":3)", assets), Outcome::Network},
      {"not JSON", "{\"version\":", Outcome::Network},
  };
  for (const Case& c : cases) {
    ReleaseServer server;
    server.put("releases/latest.txt", "0.1.0-preview.17");
    server.put("releases/0.1.0-preview.17/manifest.json", c.body);
    EXPECT_EQ(outcome_of(check_for_update(server.base(), kRunning)), c.outcome) << c.name;
  }
}

TEST_F(Check, UnreachableOrUntrustedServersFailAsNetwork) {
  // Used only for the stalled server below, so that its case ends after about a second instead of
  // waiting for the default limits.
  const HttpLimits one_second{std::chrono::seconds(1), std::chrono::seconds(1), std::nullopt};
  {
    ReleaseServer missing;  // nothing published: 404 for the pointer
    EXPECT_EQ(outcome_of(check_for_update(missing.base(), kRunning)), Outcome::Network);
  }
  {
    ReleaseServer pointer_only;  // 404 for the manifest
    pointer_only.put("releases/latest.txt", "0.2.0");
    EXPECT_EQ(outcome_of(check_for_update(pointer_only.base(), kRunning)), Outcome::Network);
    // Two requests show that the pointer was read and that the failure came from the manifest.
    EXPECT_EQ(pointer_only.requests().size(), 2u);
  }
  {
    ReleaseServer plain(ServerOptions{.tls = false});
    plain.put("releases/latest.txt", "0.2.0");
    EXPECT_EQ(outcome_of(check_for_update(plain.base(), kRunning)), Outcome::Network);
    // The pointer is published, so a check that accepted a connection without TLS would get an
    // answer here and leave a request behind.
    EXPECT_TRUE(plain.requests().empty());
  }
  {
    ReleaseServer stalled(ServerOptions{.stall = true});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome_of(check_for_update(stalled.base(), kRunning, one_second)), Outcome::Network);
    // The bound is far above the one-second limits, to allow for a slow machine, yet still fails
    // if the limits are ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  {
    ReleaseServer untrusted;
    untrusted.put("releases/latest.txt", "0.2.0");
    env_.unset("TAVRO_UPDATE_CA_FILE");  // only the system's roots: the test certificate is not among them
    EXPECT_EQ(outcome_of(check_for_update(untrusted.base(), kRunning)), Outcome::Network);
    // The certificate is judged during the TLS handshake, so the check ends before a path is sent.
    EXPECT_TRUE(untrusted.requests().empty());
  }
}

}  // namespace
}  // namespace tavro::update
