// Certificates made at test time: a certificate authority and server certificates it
// signs, written as PEM files into a fresh temporary directory.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace solvane::connection::test {

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // PEM file of the authority's certificate (what SSL_CERT_FILE names).
  const std::string& ca_file() const { return ca_file_; }
  const std::string& dir() const { return dir_; }

  // A server context presenting a certificate for `dns_name`, signed by this authority.
  std::shared_ptr<boost::asio::ssl::context> server_context(const std::string& dns_name) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string dir_;
  std::string ca_file_;
};

// Sets an environment variable for the scope of the object, restoring it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace solvane::connection::test
