// TLS for wss:// connections: peers are always verified (certificate chain and host
// name); there is no way to turn verification off.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "codec/result.hpp"

namespace solvane::connection {

// A client context trusting the roots of the file or directory that SSL_CERT_FILE or
// SSL_CERT_DIR names when either is set, else the operating system's store. Fails when
// no trust root can be loaded. The variables are read on every call.
Result<std::shared_ptr<boost::asio::ssl::context>, std::string> client_tls_context();

// Names the server for SNI and for certificate verification: a DNS name, or an IP
// address literal (then matched against the certificate's IP addresses, without SNI).
Result<void, std::string> expect_peer(SSL* ssl, const std::string& host);

// Why the peer's certificate was refused, once a handshake has failed.
std::optional<std::string> verify_failure(SSL* ssl);

}  // namespace solvane::connection
