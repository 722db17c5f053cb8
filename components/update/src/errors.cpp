#include "tavro/update/errors.hpp"

#include <cerrno>

namespace tavro::update {

Error Error::io_errno(std::filesystem::path path) {
  return io(std::move(path), std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
}

std::string Error::display() const {
  struct Visitor {
    std::string operator()(const Network&) const { return "update server unreachable"; }
    std::string operator()(const EmptyChannel&) const { return "update channel is empty"; }
    std::string operator()(const InvalidVersion&) const { return "invalid version string"; }
    std::string operator()(const NoAssetForPlatform& e) const { return "no asset for platform `" + e.platform + "`"; }
    std::string operator()(const ChecksumMismatch&) const { return "downloaded file failed integrity check"; }
    std::string operator()(const Io&) const { return "couldn't save update"; }
    std::string operator()(const BadManifest&) const { return "update manifest looks malformed"; }
    std::string operator()(const UnsupportedPlatform&) const { return "self-update isn't supported on this platform"; }
  };
  return std::visit(Visitor{}, value);
}

std::string Error::detail() const {
  struct Visitor {
    std::string operator()(const Network& e) const { return e.message; }
    std::string operator()(const EmptyChannel&) const { return {}; }
    std::string operator()(const InvalidVersion& e) const { return "\"" + e.value + "\": " + e.source; }
    std::string operator()(const NoAssetForPlatform&) const { return {}; }
    std::string operator()(const ChecksumMismatch& e) const {
      return e.asset + ": got " + e.got + ", want " + e.want;
    }
    std::string operator()(const Io& e) const {
      std::string text = e.path.string() + ": ";
      return text + (e.reason.empty() ? e.source.message() : e.reason);
    }
    std::string operator()(const BadManifest& e) const { return e.message; }
    std::string operator()(const UnsupportedPlatform&) const { return {}; }
  };
  std::string text = display();
  const std::string payload = std::visit(Visitor{}, value);
  if (!payload.empty()) text += " (" + payload + ")";
  return text;
}

}  // namespace tavro::update
