/*
 * Runs one HTTP GET per ImageDownload on a detached thread of its own and hands the result back
 * through a shared block. The constructor starts `run`, which calls run_transfer and then
 * Shared::finish unless the owner has already set `cancelled`. run_transfer reuses one curl handle
 * for every hop and follows redirects itself, so that refused_redirect can check each target and
 * the proxy can be chosen for each scheme. poll, the destructor and finish meet under Shared's
 * mutex: poll takes the outcome or parks a callback, and the destructor drops that callback so
 * that a late finish calls nothing. The progress callback reads `cancelled`, so a dropped download
 * aborts its transfer.
 */
#include "threads/image_download.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "codec/utf8.hpp"

namespace solvane::threads {

// Both the owner and the download thread hold this block through a shared_ptr, so it stays alive
// when the ImageDownload is destroyed before its thread ends.
struct ImageDownload::Shared {
  // Set by the destructor and read by on_progress and run; relaxed order is enough because the
  // flag only asks the transfer to stop and publishes no other data.
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::optional<Outcome> outcome;     // guarded by mutex
  std::function<void()> on_end;       // guarded by mutex

  // The callback is moved out under the lock but called after unlocking, so a callback that calls
  // back into poll does not deadlock on this non-recursive mutex.
  void finish(Outcome result) {
    std::function<void()> callback;
    {
      std::lock_guard lock(mutex);
      outcome.emplace(std::move(result));
      callback = std::move(on_end);
      // A moved-from std::function is left in an unspecified state, so it is cleared explicitly; a
      // second finish then finds no callback to call.
      on_end = nullptr;
    }
    if (callback) callback();
  }
};

namespace {

// An unset variable and a value that is not valid UTF-8 both read as absent; an empty value stays
// present as "".
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !codec::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The lower-case name wins even when it is empty: http_proxy="" with HTTP_PROXY set yields "".
std::optional<std::string> env_either(const char* lower, const char* upper) {
  if (auto v = env_text(lower)) return v;
  return env_text(upper);
}

// Only A to Z are changed; every other byte, including non-ASCII, is copied unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "http", "https", or "" for anything else.
std::string scheme_of(std::string_view url) {
  const std::string lower = lower_ascii(url.substr(0, 8));
  if (lower.starts_with("https://")) return "https";
  if (lower.starts_with("http://")) return "http";
  return "";
}

// curl_global_init must run before any handle is created; call_once runs it once per process, on
// the thread of the first constructor.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// What one transfer (one hop of the redirect chain) saw.
struct HopState {
  // on_body needs the handle to ask curl for the status code of the current answer.
  CURL* handle = nullptr;
  const ImageDownload::Shared* shared = nullptr;
  std::uint64_t max_body_bytes = 0;
  std::vector<std::uint8_t>* body = nullptr;
  // The status is judged once per hop, on the first body chunk.
  bool status_known = false;
  bool keep_body = false;    // a 2xx answer: its body is the image
  // Nonzero only when on_body aborted the transfer; run_transfer reports this status instead of
  // the write error curl then returns.
  long refused_status = 0;   // an answer that is neither 2xx nor a redirect
  bool too_large = false;
};

bool is_success(long status) { return status >= 200 && status <= 299; }
bool is_redirect(long status) { return status >= 300 && status <= 399; }

// Any return other than n makes curl abort the transfer with a write error. Example: cap 10 bytes,
// 8 already stored, a 4-byte chunk gives 12 > 10, so too_large is set and 0 is returned. An answer
// without a body never reaches this function; run_transfer then judges its status after the
// transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<HopState*>(user);
  const std::size_t n = size * count;
  if (!hop->status_known) {
    long status = 0;
    curl_easy_getinfo(hop->handle, CURLINFO_RESPONSE_CODE, &status);
    hop->status_known = true;
    hop->keep_body = is_success(status);
    if (!hop->keep_body && !is_redirect(status)) {
      hop->refused_status = status;
      return 0;  // stop here: an error page is not worth reading
    }
  }
  if (!hop->keep_body) return n;  // a redirect's own body is dropped
  if (hop->body->size() + n > hop->max_body_bytes) {
    hop->too_large = true;
    return 0;
  }
  hop->body->insert(hop->body->end(), data, data + n);
  return n;
}

// A nonzero return aborts the transfer; run then discards the result because `cancelled` is set.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HopState*>(user)->shared->cancelled.load(std::memory_order_relaxed) ? 1 : 0;
}

std::string status_error(long status) { return "the server answered with HTTP status " + std::to_string(status); }

std::string body_too_large(std::uint64_t max) { return "response body is larger than " + std::to_string(max) + " bytes"; }

// `hop` and `error_buffer` are registered by address, so both must stay at the same place while
// the handle is in use; run_transfer reassigns `hop` in place for each hop instead of making a new
// one.
void set_common_options(CURL* h, const DownloadEnvironment& env, const DownloadLimits& limits, HopState& hop,
                        char* error_buffer) {
  // Without this, libcurl may use signals for name-resolution timeouts, which this extra thread
  // must not do.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below, one checked hop at a time
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  // Together with LOW_SPEED_TIME: less than 1 byte per second for stall_timeout seconds aborts the
  // transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.stall_timeout.count()));
  // Lets curl refuse an answer at once when its announced length is over the cap
  // (CURLE_FILESIZE_EXCEEDED); on_body enforces the cap on the bytes actually received.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  // Set only when the variable was present; otherwise curl keeps its built-in trust roots.
  if (env.ca_file) {
    curl_easy_setopt(h, CURLOPT_CAINFO, env.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, env.ca_file->c_str());
  }
  if (env.ca_dir) {
    curl_easy_setopt(h, CURLOPT_CAPATH, env.ca_dir->c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, env.ca_dir->c_str());
  }
  // The proxy settings are always given explicitly, so curl never reads the environment
  // itself (from this thread, and without the upper-case HTTP_PROXY it ignores).
  curl_easy_setopt(h, CURLOPT_NOPROXY, env.no_proxy ? env.no_proxy->c_str() : "");
}

// The error buffer usually holds more detail than the generic text for the code, so it is
// preferred when curl has written to it.
std::string transfer_error(CURLcode rc, const char* error_buffer) {
  if (error_buffer[0] != '\0') return error_buffer;
  return curl_easy_strerror(rc);
}

// The next URL of a redirect chain, or the reason to stop following it.
Result<std::string, std::string> next_hop(CURL* h, bool seen_https, int hops, int max_redirects) {
  char* location = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr) return Err{std::string()};  // a 3xx without a target: not an image
  if (hops >= max_redirects) return Err{"too many redirects (more than " + std::to_string(max_redirects) + ")"};
  if (std::string refusal = refused_redirect(seen_https, location); !refusal.empty()) return Err{std::move(refusal)};
  return std::string(location);
}

// One handle serves the whole redirect chain. Per hop, the state, body and error text are reset,
// and the URL and the proxy for its scheme are set again. seen_https stays true once any hop was
// https.
ImageDownload::Outcome run_transfer(std::string url, const DownloadEnvironment& env, const DownloadLimits& limits,
                                    const ImageDownload::Shared& shared) {
  // The HTTP client reads the address up to its first NUL, which would ask for another
  // resource than the one named.
  if (url.find('\0') != std::string::npos) return Err{std::string("URL contains a NUL byte")};
  Easy easy(curl_easy_init());
  if (!easy) return Err{std::string("cannot create an HTTP client")};
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::vector<std::uint8_t> body;
  HopState hop;
  set_common_options(h, env, limits, hop, error_buffer);
  bool seen_https = false;
  for (int hops = 0;; ++hops) {
    const std::string scheme = scheme_of(url);
    seen_https = seen_https || scheme == "https";
    hop = HopState{h, &shared, limits.max_body_bytes, &body};
    body.clear();
    error_buffer[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    const std::string proxy = env.proxy_for_scheme(scheme);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    const CURLcode rc = curl_easy_perform(h);
    // Checked before rc: an abort by on_body also leaves rc as a write error, and the status text
    // is the more useful message.
    if (hop.refused_status != 0) return Err{status_error(hop.refused_status)};
    if (hop.too_large || rc == CURLE_FILESIZE_EXCEEDED) return Err{body_too_large(limits.max_body_bytes)};
    if (rc != CURLE_OK) return Err{transfer_error(rc, error_buffer)};
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The status is read here as well, because an answer with no body never reached on_body; a 204
    // with no body thus succeeds with an empty body.
    if (is_success(status)) return body;
    if (!is_redirect(status)) return Err{status_error(status)};
    auto next = next_hop(h, seen_https, hops, limits.max_redirects);
    if (!next) return Err{next.error().empty() ? status_error(status) : std::move(next).error()};
    url = std::move(next).value();
  }
}

// Takes the shared block, URL, environment and limits by value, so that the thread owns everything
// it uses after the constructor returns.
void run(std::shared_ptr<ImageDownload::Shared> shared, std::string url, DownloadEnvironment env,
         DownloadLimits limits) {
  ImageDownload::Outcome outcome = Err{std::string()};
  try {
    outcome = run_transfer(std::move(url), env, limits, *shared);
  } catch (const std::bad_alloc&) {
    outcome = Err{std::string("out of memory while reading the response body")};
  } catch (...) {
    outcome = Err{std::string("the download failed unexpectedly")};
  }
  if (shared->cancelled.load(std::memory_order_relaxed)) return;  // nobody is waiting any more
  shared->finish(std::move(outcome));
}

}  // namespace

std::string refused_redirect(bool seen_https, std::string_view target) {
  const std::string scheme = scheme_of(target);
  if (scheme.empty()) return "redirect to a URL that is not http or https refused";
  if (seen_https && scheme == "http") return "redirect from https to plain http refused";
  return "";
}

DownloadEnvironment DownloadEnvironment::from_process() {
  DownloadEnvironment env;
  env.http_proxy = env_either("http_proxy", "HTTP_PROXY");
  env.https_proxy = env_either("https_proxy", "HTTPS_PROXY");
  env.all_proxy = env_either("all_proxy", "ALL_PROXY");
  env.no_proxy = env_either("no_proxy", "NO_PROXY");
  env.ca_file = env_text("SSL_CERT_FILE");
  env.ca_dir = env_text("SSL_CERT_DIR");
  return env;
}

// Any scheme other than "https" uses http_proxy; when the scheme's own variable is absent,
// all_proxy is the fallback, and "" means no proxy.
std::string DownloadEnvironment::proxy_for_scheme(std::string_view scheme) const {
  const std::optional<std::string>& own = scheme == "https" ? https_proxy : http_proxy;
  if (own) return *own;
  if (all_proxy) return *all_proxy;
  return "";
}

// std::thread can throw when no thread can be created; the failure is then stored at once, so the
// first poll returns it instead of waiting.
ImageDownload::ImageDownload(std::string url, DownloadEnvironment environment, DownloadLimits limits)
    : shared_(std::make_shared<Shared>()) {
  global_init_once();
  try {
    // Detached, so no one ever joins it; it ends after finish, or after seeing `cancelled`.
    std::thread(run, shared_, std::move(url), std::move(environment), limits).detach();
  } catch (const std::exception& e) {
    shared_->finish(Err{std::string("cannot start the download: ") + e.what()});
  }
}

// A moved-from object has a null shared_ and nothing to cancel.
ImageDownload::~ImageDownload() {
  if (!shared_) return;
  shared_->cancelled.store(true, std::memory_order_relaxed);
  // Declared before the lock, so the dropped callback is destroyed only after the mutex has been
  // released.
  std::function<void()> dropped;
  std::lock_guard lock(shared_->mutex);
  dropped = std::move(shared_->on_end);
  shared_->on_end = nullptr;
}

// shared_ must not be null, so poll must not be called on a moved-from object. `replaced` is
// declared before the lock for the same reason as `dropped` in the destructor: the old callback is
// destroyed after unlocking.
std::optional<ImageDownload::Outcome> ImageDownload::poll(std::function<void()> on_end) {
  std::function<void()> replaced;
  std::lock_guard lock(shared_->mutex);
  if (shared_->outcome) return std::move(*shared_->outcome);
  replaced = std::exchange(shared_->on_end, std::move(on_end));
  return std::nullopt;
}

}  // namespace solvane::threads
