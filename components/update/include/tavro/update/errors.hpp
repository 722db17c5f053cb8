#pragma once
// The one error of every self-update operation: the release check, the
// verified download and the in-place apply. Only NoAssetForPlatform shows its
// payload; the other payloads serve diagnostics.

#include <filesystem>
#include <string>
#include <system_error>
#include <variant>

#include "tavro/base/one_of.hpp"

namespace tavro::update {

struct Error : OneOf<Error> {
  // A failed request, a refused URL, an error status, a broken body or an
  // undecodable manifest; `message` is the HTTP client's own text.
  struct Network {
    std::string message;
    std::string display() const;
  };
  struct EmptyChannel {
    std::string display() const;
  };
  struct InvalidVersion {
    std::string value;   // the text as passed to the parser, untrimmed
    std::string source;  // what the parser refused
    std::string display() const;
  };
  struct NoAssetForPlatform {
    std::string platform;
    std::string display() const;
  };
  struct ChecksumMismatch {
    std::string asset;
    std::string got;
    std::string want;
    std::string display() const;
  };
  struct Io {
    std::filesystem::path path;
    std::error_code source;
    std::string reason;  // set when no operating-system error says why (a refused archive entry)
    std::string display() const;
  };
  struct BadManifest {
    std::string message;
    std::string display() const;
  };
  struct UnsupportedPlatform {
    std::string display() const;
  };

  using Value = std::variant<Network, EmptyChannel, InvalidVersion, NoAssetForPlatform, ChecksumMismatch, Io,
                             BadManifest, UnsupportedPlatform>;

  Error() = default;
  template <AlternativeOf<Error> T>
  Error(T&& error) : value(std::forward<T>(error)) {}

  static Error network(std::string message) { return Error(Network{std::move(message)}); }
  static Error io(std::filesystem::path path, std::error_code source) {
    return Error(Io{std::move(path), source, {}});
  }
  // The last failed system call's error (errno).
  static Error io_errno(std::filesystem::path path);

  // The display text followed by the payload, for logs and test failures.
  std::string detail() const;

  Value value;
};

}  // namespace tavro::update
