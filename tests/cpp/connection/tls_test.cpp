// wss:// connections: the certificate chain and the host name are verified against the
// trust roots that SSL_CERT_FILE names; certificates are made at test time.
#include "test_certs.hpp"
#include "support.hpp"

namespace solvane::connection::test {
namespace {

// Each test gets its own TestPki, so every test has a fresh CA and temporary directory.
class TlsTest : public ConnectionTest {
 protected:
  // Connects to a TLS service presenting a certificate for `cert_name` signed by `pki`,
  // under the address host `host`, trusting `trusted`'s authority.
  Result<ProtocolClient, ConnectError> connect_tls(const TestPki& pki, const std::string& cert_name,
                                                   const std::string& host, const std::string& trusted_file,
                                                   bool* contacted = nullptr) {
    // Both overrides last until connect_tls returns, which covers the whole connect. SSL_CERT_DIR
    // is emptied so that only trusted_file is meant to supply roots.
    ScopedEnv file("SSL_CERT_FILE", trusted_file);
    ScopedEnv dir("SSL_CERT_DIR", "");
    ServiceOptions options;
    options.tls = pki.server_context(cert_name);
    FakeService service(
        [](Peer& peer) {
          // After the session is accepted, the service blocks on a raw read, which keeps the
          // connection open while the client finishes.
          if (peer.accept_session(client_hash(), {}, test_session_id())) (void)peer.receive_raw();
        },
        options);
    ConnectOptions o = options_for(service);
    // The address carries `host`, which may differ from `cert_name`; that difference is how name
    // mismatches are produced.
    o.addr = service.address(host);
    auto client = connect(o);
    // Read only after connect returns, so it reports whether the client ever reached the service.
    if (contacted) *contacted = service.connected();
    return client;
  }

  // Turns success into a fixed marker, so outcomes compare as plain text.
  static std::string display(const Result<ProtocolClient, ConnectError>& r) {
    return r.ok() ? std::string("<connected>") : r.error().display();
  }

  TestPki pki_;
};

TEST_F(TlsTest, ConnectsWhenTheAuthorityIsTrustedAndTheNameMatches) {
  auto client = connect_tls(pki_, "localhost", "localhost", pki_.ca_file());
  ASSERT_TRUE(client.ok()) << display(client);
  EXPECT_EQ(client->session_id(), test_session_id());
}

TEST_F(TlsTest, RefusesPeersItCannotVerify) {
  // A second, unrelated authority whose CA file the client trusts in the first case.
  TestPki stranger;
  struct Case {
    const char* name;
    std::string cert_name, host, trusted;
    std::string display;
  } cases[] = {
      {"unknown authority", "localhost", "localhost", stranger.ca_file(),
       "WebSocketError: TLS error: invalid peer certificate: unable to get local issuer certificate"},
      {"wrong host name", "other.invalid", "localhost", pki_.ca_file(),
       "WebSocketError: TLS error: invalid peer certificate: hostname mismatch"},
      {"address instead of name", "localhost", "127.0.0.1", pki_.ca_file(),
       "WebSocketError: TLS error: invalid peer certificate: IP address mismatch"},
  };
  for (const auto& c : cases) {
    auto client = connect_tls(pki_, c.cert_name, c.host, c.trusted);
    EXPECT_EQ(display(client), c.display) << c.name;
  }
}

TEST_F(TlsTest, FailsBeforeConnectingWhenNoTrustRootCanBeLoaded) {
  // Starts as true, so the later EXPECT_FALSE shows that connect_tls really wrote false.
  bool contacted = true;
  // This path inside the temporary directory is never written, so no trust root can be loaded.
  auto client = connect_tls(pki_, "localhost", "localhost", pki_.dir() + "/missing.pem", &contacted);
  EXPECT_EQ(display(client), "WebSocketError: TLS error: no trust roots could be loaded");
  EXPECT_FALSE(contacted);
}

}  // namespace
}  // namespace solvane::connection::test
