/*
 * Asks a release server whether something newer than the running version exists. check_for_update
 * reads a small text pointer, compares its version with the running one, and fetches that
 * version's manifest only when it ranks higher. decode_manifest turns the JSON into a
 * ReleaseManifest through small field helpers and stops at the first bad field. The result has
 * three forms: an error, an empty optional when nothing is offered, or the manifest paired with
 * the parsed running version.
 */
#include "tavro/update/check.hpp"

#include "http.hpp"
#include "tavro/base/json.hpp"
#include "tavro/fs/text.hpp"

namespace tavro::update {
namespace {

// The pointer is a version, the manifest a short document: anything longer is
// not what the server is meant to answer.
constexpr std::size_t kMaxPointerBytes = 64 * 1024;
constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;

// Decoding failures travel as Network errors, so callers see a broken manifest the same way as a
// failed request.
Error malformed(std::string what) { return Error::network("undecodable manifest: " + std::move(what)); }

Expected<std::string, Error> required_string(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return unexpected(malformed(std::string("missing `") + key + "`"));
  if (!it->is_string()) return unexpected(malformed(std::string("`") + key + "` is not a string"));
  return it->get<std::string>();
}

// A missing key and an explicit null both mean no value; a value of another type, such as a
// number, is still an error.
Expected<std::optional<std::string>, Error> optional_string(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return unexpected(malformed(std::string("`") + key + "` is not a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Expected<Asset, Error> decode_asset(const nlohmann::json& object) {
  if (!object.is_object()) return unexpected(malformed("an asset is not an object"));
  Asset asset;
  auto name = required_string(object, "name");
  if (!name) return unexpected(std::move(name).error());
  auto url = required_string(object, "url");
  if (!url) return unexpected(std::move(url).error());
  auto sha = required_string(object, "sha256");
  if (!sha) return unexpected(std::move(sha).error());
  auto platform = required_string(object, "platform");
  if (!platform) return unexpected(std::move(platform).error());
  const auto size = object.find("size_bytes");
  if (size == object.end()) return unexpected(malformed("missing `size_bytes`"));
  // The parser marks 12 as unsigned, while -1 and 12.0 get other number types and are refused, so
  // the conversion below cannot wrap or round.
  if (!size->is_number_unsigned()) return unexpected(malformed("`size_bytes` is not a non-negative integer"));
  asset.name = std::move(*name);
  asset.url = std::move(*url);
  asset.size_bytes = size->get<std::uint64_t>();
  asset.sha256 = std::move(*sha);
  asset.platform = std::move(*platform);
  return asset;
}

}  // namespace

std::string default_base_url() { return TAVRO_UPDATE_BASE_URL; }

Expected<ReleaseManifest, Error> decode_manifest(std::string_view text) {
  auto doc = json::parse_unique_keys(text);
  if (!doc) return unexpected(malformed(doc.error().message));
  if (!doc->is_object()) return unexpected(malformed("not an object"));
  ReleaseManifest manifest;
  auto version = required_string(*doc, "version");
  if (!version) return unexpected(std::move(version).error());
  auto build = required_string(*doc, "build");
  if (!build) return unexpected(std::move(build).error());
  auto channel = required_string(*doc, "channel");
  if (!channel) return unexpected(std::move(channel).error());
  auto min_supported = optional_string(*doc, "min_supported");
  if (!min_supported) return unexpected(std::move(min_supported).error());
  auto notes = optional_string(*doc, "notes_md");
  if (!notes) return unexpected(std::move(notes).error());
  const auto assets = doc->find("assets");
  if (assets == doc->end()) return unexpected(malformed("missing `assets`"));
  if (!assets->is_array()) return unexpected(malformed("`assets` is not an array"));
  // One bad entry rejects the whole manifest, even when it belongs to another platform. An empty
  // array passes here; the download then finds no asset to choose.
  for (const auto& item : *assets) {
    auto asset = decode_asset(item);
    if (!asset) return unexpected(std::move(asset).error());
    manifest.assets.push_back(std::move(*asset));
  }
  manifest.version = std::move(*version);
  manifest.build = std::move(*build);
  manifest.channel = std::move(*channel);
  manifest.min_supported = std::move(*min_supported);
  manifest.notes_md = std::move(*notes);
  return manifest;
}

Expected<std::optional<AvailableUpdate>, Error> check_for_update(std::string_view base_url,
                                                                 std::string_view running_version) {
  return check_for_update(base_url, running_version, HttpLimits{});
}

Expected<std::optional<AvailableUpdate>, Error> check_for_update(std::string_view base_url,
                                                                 std::string_view running_version,
                                                                 const HttpLimits& limits) {
  // Parsed before any request, so an invalid running version fails without network traffic.
  auto current = parse_version(running_version);
  if (!current) return unexpected(std::move(current).error());
  auto client = HttpClient::create(running_version, limits);
  if (!client) return unexpected(std::move(client).error());
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  const std::string base(base_url);

  auto pointer = client->get_text(base + "/releases/latest.txt", kMaxPointerBytes);
  if (!pointer) return unexpected(std::move(pointer).error());
  const std::string decoded = fs::lossy_utf8(*pointer);
  // The trimmed text goes into the manifest URL below, so a trailing newline in the pointer must
  // not survive.
  const std::string latest_text(fs::trim_whitespace(decoded));
  if (latest_text.empty()) return unexpected(Error(Error::EmptyChannel{}));
  // Semantic Versioning allows no slash, so text that parses adds exactly one path segment to the
  // manifest URL.
  auto latest = parse_version(latest_text);
  if (!latest) return unexpected(std::move(latest).error());
  // Build metadata counts: running 1.2.3 is offered 1.2.3+2, while running 1.3.0 is offered
  // nothing when the pointer says 1.2.9.
  if (compare(*latest, *current) <= 0) return std::optional<AvailableUpdate>();

  auto body = client->get_text(base + "/releases/" + latest_text + "/manifest.json", kMaxManifestBytes);
  if (!body) return unexpected(std::move(body).error());
  auto manifest = decode_manifest(*body);
  if (!manifest) return unexpected(std::move(manifest).error());
  // A manifest version that does not parse is an error, unlike one that parses but differs from
  // the pointer.
  auto offered = parse_version(manifest->version);
  if (!offered) return unexpected(std::move(offered).error());
  // A manifest that disagrees with the pointer offers nothing.
  if (!(*offered == *latest)) return std::optional<AvailableUpdate>();
  // The running version goes along because the download creates its own HTTP client with it.
  return std::optional<AvailableUpdate>(AvailableUpdate{std::move(*manifest), std::move(*current)});
}

}  // namespace tavro::update
