/*
 * Runs blocking GET requests through a libcurl loaded at run time. create() sets up one easy
 * handle with the options shared by its requests, and get() reuses that handle, adding the URL,
 * the time left and a Transfer on its own stack. While curl runs, on_body() finds that Transfer
 * through the user pointer, lets start() judge the status before the first piece, then passes the
 * body to the handlers. get_text() is get() with handlers that collect a bounded string.
 */
#include "http.hpp"

#include <algorithm>
#include <mutex>

#include "libraries.hpp"
#include "tavro/base/platform.hpp"

namespace tavro::update {
namespace {

constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// State of one request, shared by get() and the curl callback. The callback can return no more
// than a byte count, so the real error waits in `failure` until get() picks it up.
struct Transfer {
  const CurlLibrary* lib = nullptr;
  const HttpClient::Handlers* handlers = nullptr;
  CURL* curl = nullptr;
  bool started = false;
  std::optional<Error> failure;
};

// Checks the status and hands the content length over, once per response.
bool start(Transfer& transfer) {
  transfer.started = true;
  long status = 0;
  transfer.lib->easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, so a 302 fails here just as a 404 does.
  if (status < 200 || status > 299) {
    transfer.failure = Error::network("HTTP status " + std::to_string(status));
    return false;
  }
  // curl reports -1 when the length is unknown; the handler then gets an empty optional instead of
  // a huge unsigned number.
  curl_off_t length = -1;
  std::optional<std::uint64_t> content_length;
  if (transfer.lib->easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    content_length = static_cast<std::uint64_t>(length);
  }
  if (auto ok = transfer.handlers->on_start(content_length); !ok) {
    transfer.failure = std::move(ok).error();
    return false;
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Returning a count other than `bytes` makes curl abort the transfer, so 0 stops it at once,
  // before an error page's body reaches on_chunk.
  if (!transfer.started && !start(transfer)) return 0;
  if (auto ok = transfer.handlers->on_chunk(std::string_view(data, bytes)); !ok) {
    transfer.failure = std::move(ok).error();
    return 0;
  }
  return bytes;
}

long whole_seconds_at_least_one(std::chrono::milliseconds duration) {
  // Rounds up, since the curl option takes whole seconds: 1500 ms gives 2. The floor of 1 matters
  // because a time of 0 would switch the stall check off.
  return std::max<long>(1, static_cast<long>((duration.count() + 999) / 1000));
}

}  // namespace

struct HttpClient::State {
  const CurlLibrary* lib = nullptr;
  CURL* curl = nullptr;
  HttpLimits limits;
  ~State() {
    if (curl != nullptr) lib->easy_cleanup(curl);
  }
};

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != scheme[i]) return false;
  }
  return true;
}

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Expected<HttpClient, Error> HttpClient::create(std::string_view running_version, HttpLimits limits) {
  auto loaded = curl_library();
  if (!loaded) return unexpected(Error::network(std::move(loaded).error().text));
  const CurlLibrary& lib = **loaded;
  static std::once_flag global_init;
  // The result is kept beside the flag, so a failed global init is reported by each later create()
  // too, not just by the first.
  static CURLcode init_result = CURLE_OK;
  std::call_once(global_init, [&lib] { init_result = lib.global_init(CURL_GLOBAL_DEFAULT); });
  if (init_result != CURLE_OK) return unexpected(Error::network(lib.easy_strerror(init_result)));

  auto state = std::make_unique<State>();
  state->lib = &lib;
  state->limits = limits;
  state->curl = lib.easy_init();
  if (state->curl == nullptr) return unexpected(Error::network("cannot create an HTTP client"));
  CURL* curl = state->curl;

  const std::string user_agent = "tavro-update/" + std::string(running_version);
  const platform::EnvValue ca_file = platform::env("TAVRO_UPDATE_CA_FILE");
  // A variable that is set but empty counts as unset. curl copies string options, so these local
  // strings may go away when create() returns.
  const std::string ca = ca_file.set && !ca_file.value.empty() ? ca_file.value : kSystemCaBundle;

  CURLcode rc = CURLE_OK;
  // Keeps the first failing code; a later success doesn't overwrite it.
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };
  set(lib.easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str()));
  set(lib.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https"));
  set(lib.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(lib.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(lib.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  set(lib.easy_setopt(curl, CURLOPT_CAINFO, ca.c_str()));
  // Only the bundle above is trusted, not a folder of certificates as well.
  set(lib.easy_setopt(curl, CURLOPT_CAPATH, nullptr));
  set(lib.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(lib.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count())));
  set(lib.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(lib.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(limits.stall_timeout)));
  set(lib.easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body));
  // One rejected option fails the whole client, so no request runs with, say, the https
  // restriction missing.
  if (rc != CURLE_OK) return unexpected(Error::network(lib.easy_strerror(rc)));
  return HttpClient(std::move(state));
}

Expected<void, Error> HttpClient::get(const std::string& url, const Handlers& handlers) {
  if (!is_https_url(url)) return unexpected(Error::network("refused a URL that is not https: " + url));
  const CurlLibrary& lib = *state_->lib;
  CURL* curl = state_->curl;
  long timeout_ms = 0;  // none
  // The deadline is a point in time, not a duration, so successive requests on one client share
  // it.
  if (state_->limits.deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*state_->limits.deadline -
                                                                           std::chrono::steady_clock::now());
    // curl reads a timeout of 0 as no limit, so a used-up deadline must return here. With 0.4 ms
    // left the cast gives 0, which also counts as timed out.
    if (left.count() <= 0) return unexpected(Error::network("timed out"));
    timeout_ms = static_cast<long>(left.count());
  }
  Transfer transfer{&lib, &handlers, curl, false, std::nullopt};
  char message[CURL_ERROR_SIZE] = {};
  lib.easy_setopt(curl, CURLOPT_URL, url.c_str());
  lib.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  lib.easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  const CURLcode rc = lib.easy_perform(curl);
  // The handle outlives this call, but `message` and `transfer` don't, so their addresses are
  // taken out of it again.
  lib.easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  lib.easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  // Checked before `rc`: when a handler stops the transfer, curl reports a mere write error, which
  // would hide the handler's own.
  if (transfer.failure) return unexpected(std::move(*transfer.failure));
  if (rc != CURLE_OK) {
    return unexpected(Error::network(message[0] != '\0' ? std::string(message) : lib.easy_strerror(rc)));
  }
  // An empty body never reached the write callback.
  if (!transfer.started && !start(transfer)) return unexpected(std::move(*transfer.failure));
  return {};
}

Expected<std::string, Error> HttpClient::get_text(const std::string& url, std::size_t max_bytes) {
  std::string body;
  Handlers handlers{
      [](std::optional<std::uint64_t>) -> Expected<void, Error> { return {}; },
      [&body, max_bytes](std::string_view chunk) -> Expected<void, Error> {
        // The body never grows past `max_bytes`, so the subtraction can't wrap. With a limit of 10
        // and 8 bytes held, a chunk of 3 is refused and a chunk of 2 still fits.
        if (chunk.size() > max_bytes - body.size()) return unexpected(Error::network("response too large"));
        body.append(chunk);
        return {};
      }};
  TAVRO_TRY(get(url, handlers));
  return body;
}

}  // namespace tavro::update
