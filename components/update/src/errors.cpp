/*
 * Gives update errors their two texts: display() is a short sentence per kind, and detail() adds
 * that kind's payload, if it has one, in brackets. It also turns the current errno into an Io
 * error.
 */
#include "tavro/update/errors.hpp"

#include <cerrno>

namespace tavro::update {

Error Error::io_errno(std::filesystem::path path) {
  // Falls back to EIO when errno is 0, because an error code of zero would read as success.
  return io(std::move(path), std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
}

std::string Error::Network::display() const { return "update server unreachable"; }
std::string Error::EmptyChannel::display() const { return "update channel is empty"; }
std::string Error::InvalidVersion::display() const { return "invalid version string"; }
std::string Error::NoAssetForPlatform::display() const { return "no asset for platform `" + platform + "`"; }
std::string Error::ChecksumMismatch::display() const { return "downloaded file failed integrity check"; }
std::string Error::Io::display() const { return "couldn't save update"; }
std::string Error::BadManifest::display() const { return "update manifest looks malformed"; }
std::string Error::UnsupportedPlatform::display() const { return "self-update isn't supported on this platform"; }

std::string Error::detail() const {
  // std::visit needs an overload for each alternative, so a new error kind won't compile until its
  // payload is chosen here.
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
      // A reason in words wins over the system's message, for refusals that come without an errno.
      return text + (e.reason.empty() ? e.source.message() : e.reason);
    }
    std::string operator()(const BadManifest& e) const { return e.message; }
    std::string operator()(const UnsupportedPlatform&) const { return {}; }
  };
  std::string text = display();
  const std::string payload = std::visit(Visitor{}, value);
  // Kinds without a payload, such as EmptyChannel, get no empty brackets.
  if (!payload.empty()) text += " (" + payload + ")";
  return text;
}

}  // namespace tavro::update
