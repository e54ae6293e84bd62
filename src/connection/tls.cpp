/*
 * Builds the client side of TLS. client_tls_context makes a shared context that requires TLS 1.2
 * or newer and peer verification, and loads trust roots from SSL_CERT_FILE/SSL_CERT_DIR or the
 * library defaults. Before each handshake, expect_peer binds one connection to its host for
 * verification and SNI. After a failed handshake, verify_failure turns the verification result
 * into text.
 */
#include "connection/tls.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

namespace solvane::connection {

namespace ssl = boost::asio::ssl;

namespace {

const char* env_path(const char* name) {
  // A variable set to an empty string counts as unset.
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

bool is_directory(const char* path) {
  // The error_code overload makes a missing or unreadable path return false instead of throwing.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

int certificate_count(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  return objects ? sk_X509_OBJECT_num(objects) : 0;
}

// Loads the trust roots; false when none could be loaded.
bool load_trust_roots(SSL_CTX* ctx) {
  const char* file = env_path("SSL_CERT_FILE");
  const char* dir = env_path("SSL_CERT_DIR");
  // Once either variable is set, the system defaults are never tried, even if both loads fail.
  if (file || dir) {
    bool loaded = false;
    if (file && SSL_CTX_load_verify_file(ctx, file) == 1 && certificate_count(ctx) > 0) loaded = true;
    if (dir && is_directory(dir) && SSL_CTX_load_verify_dir(ctx, dir) == 1) loaded = true;
    return loaded;
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) return false;
  // A default directory is searched only on demand, so its existence stands in for a loaded count.
  return certificate_count(ctx) > 0 || is_directory(X509_get_default_cert_dir());
}

}  // namespace

Result<std::shared_ptr<ssl::context>, std::string> client_tls_context() {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  // Clears OpenSSL's per-thread error queue so load failures do not leak into later calls.
  ERR_clear_error();
  if (!load_trust_roots(native)) {
    ERR_clear_error();
    return Err{std::string("no trust roots could be loaded")};
  }
  ERR_clear_error();
  return ctx;
}

Result<void, std::string> expect_peer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  // This only tests whether host is an IP literal; a set ec means a DNS name.
  boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) return Err{std::string("invalid IP address")};
    return {};
  }
  if (SSL_set1_host(ssl, host.c_str()) != 1) return Err{std::string("invalid DNS name")};
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return Err{std::string("invalid DNS name")};
  return {};
}

std::optional<std::string> verify_failure(SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return std::nullopt;
  return std::string("invalid peer certificate: ") + X509_verify_cert_error_string(result);
}

}  // namespace solvane::connection
