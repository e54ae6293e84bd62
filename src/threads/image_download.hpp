// Downloading the image of a thread fragment named by a web address (HTTP GET with libcurl).
//
// A thread built from fragments belongs to no session, so no session runtime is at hand: each
// download runs its blocking transfer on a thread of its own and reports the end through a
// callback, which the awaitable turns into a wake-up of the event loop. The caller never
// blocks on it.
//
// Sound limits apply where the plain GET would have none: a connect timeout and a stall
// timeout, a cap on the body size (the image decoders' own bound), at most 10 redirects, a
// redirect never leaves https for plain http, and only a 2xx answer counts as an image.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/result.hpp"
#include "protocol/image.hpp"

namespace solvane::threads {

struct DownloadLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves less than one byte per second for this long is given up.
  std::chrono::seconds stall_timeout{60};
  std::uint64_t max_body_bytes = protocol::kMaxDecodedBytes;
  int max_redirects = 10;
};

// Proxy and trust-root settings of the conventional environment variables, read on the
// caller's thread (the environment may change under a thread that reads it later). Each
// variable counts only when its value is valid UTF-8; an empty value counts as set.
struct DownloadEnvironment {
  std::optional<std::string> http_proxy;   // http_proxy, else HTTP_PROXY
  std::optional<std::string> https_proxy;  // https_proxy, else HTTPS_PROXY
  std::optional<std::string> all_proxy;    // all_proxy, else ALL_PROXY
  std::optional<std::string> no_proxy;     // no_proxy, else NO_PROXY
  std::optional<std::string> ca_file;      // SSL_CERT_FILE
  std::optional<std::string> ca_dir;       // SSL_CERT_DIR

  static DownloadEnvironment from_process();
  // The proxy for a URL of this scheme ("http" or "https"); "" means none.
  std::string proxy_for_scheme(std::string_view scheme) const;
};

// Why a redirect to `target` is not followed ("" when it is): only http and https targets, and
// never plain http once the chain has been on https.
std::string refused_redirect(bool seen_https, std::string_view target);

class ImageDownload {
 public:
  using Outcome = Result<std::vector<std::uint8_t>, std::string>;

  // Starts the GET of `url` at once.
  ImageDownload(std::string url, DownloadEnvironment environment, DownloadLimits limits = {});
  // A download still running is cancelled; its thread ends on its own soon after.
  ~ImageDownload();
  ImageDownload(ImageDownload&&) noexcept = default;
  ImageDownload& operator=(ImageDownload&&) noexcept = default;

  // The body once the download has ended, or its failure text (curl's, or the refusal of a
  // status, a redirect or a size). Before that: nothing, and `on_end` replaces any earlier
  // callback; it is called once, from the download's thread, without any lock held.
  std::optional<Outcome> poll(std::function<void()> on_end);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace solvane::threads
