#pragma once
// The update component's HTTPS client: blocking GET requests on the calling
// thread, https only, certificates verified, no redirect followed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavro/base/expected.hpp"
#include "tavro/update/check.hpp"
#include "tavro/update/errors.hpp"

namespace tavro::update {

// Whether `url` names an https resource (scheme compared without case).
bool is_https_url(std::string_view url);

class HttpClient {
 public:
  // The response of one GET as it arrives. `on_start` runs once, after a 2xx
  // status, with the content length when the server sent one; `on_chunk` for
  // every piece of the body. An error from either ends the request with it.
  struct Handlers {
    std::function<Expected<void, Error>(std::optional<std::uint64_t> content_length)> on_start;
    std::function<Expected<void, Error>(std::string_view chunk)> on_chunk;
  };

  // Sends "tavro-update/{running_version}" as its user agent. Trusted roots
  // come from TAVRO_UPDATE_CA_FILE when set, else the system's CA bundle.
  static Expected<HttpClient, Error> create(std::string_view running_version, HttpLimits limits);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  Expected<void, Error> get(const std::string& url, const Handlers& handlers);
  // A whole small body; more than `max_bytes` is a Network error.
  Expected<std::string, Error> get_text(const std::string& url, std::size_t max_bytes);

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tavro::update
