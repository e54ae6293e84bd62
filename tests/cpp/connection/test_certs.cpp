/*
 * Builds a throwaway certificate authority with OpenSSL and mints server certificates from it, for
 * tests that need real TLS verification. The TestPki constructor makes a P-256 key and a
 * self-signed CA certificate, then writes the CA's PEM into a fresh directory under /tmp that the
 * destructor removes. Each server_context call makes a new leaf key and certificate for one DNS
 * name, signed by that CA, and loads both into a Boost.Asio server context. Helpers in the
 * anonymous namespace hold OpenSSL objects in unique_ptrs with custom deleters, build v3
 * extensions and turn objects into PEM text. ScopedEnv sets an environment variable and puts back
 * its earlier state when it is destroyed.
 */
#include "test_certs.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace solvane::connection::test {

namespace {

// Deleters that let Key and Cert release their OpenSSL objects through the library's free
// functions.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Makes a fresh EC key on the P-256 curve and throws on failure, so callers never get a null Key.
Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("key generation failed");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both the issuer and the subject lets the "hash" and "keyid:always" values be worked out
  // from the certificates' public keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed CA certificate; otherwise the result is a server leaf signed
// with issuer_key. Either one is valid from one hour ago until 24 hours from now.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  Cert cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Dating notBefore an hour back means a certificate checked right after it is made is already
  // valid, even with small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own signer, so its issuer name equals its subject name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // CA branch: CA:TRUE with keyCertSign lets it sign the leaves, and its subject key identifier is
  // what a leaf's authority key identifier refers to.
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    // Leaf branch: the SAN holds only a DNS name equal to the CN, so a client that checks an IP
    // address finds no match, as RefusesPeersItCannotVerify expects.
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // The temporary string lives until the end of the full expression, so its c_str stays valid
    // for the call.
    add_extension(cert.get(), signer, NID_subject_alt_name, ("DNS:" + common_name).c_str());
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0)
    throw std::runtime_error("signing failed");
  return cert;
}

// Writes the certificate as PEM into a memory BIO. The std::string copies the BIO's buffer before
// the BIO is freed.
std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// Same as above for a private key, written without a cipher so server_context can load it without
// a passphrase.
std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

// Only this file sees the definition, so the header needs no OpenSSL types.
struct TestPki::Keys {
  Key ca_key;
  Cert ca_cert;
};

TestPki::TestPki() : keys_(std::make_unique<Keys>()) {
  keys_->ca_key = new_key();
  // The CA has serial 1, and leaves count up from 101.
  keys_->ca_cert = make_cert(keys_->ca_key.get(), "solvane test authority", nullptr, nullptr, 1);
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable array, and afterwards templ names
  // the new directory.
  char templ[] = "/tmp/solvane-pki-XXXXXX";
  if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  ca_file_ = dir_ + "/ca.pem";
  // The temporary ofstream closes at the end of the statement, so ca.pem is complete before the
  // constructor returns.
  std::ofstream(ca_file_) << pem(keys_->ca_cert.get());
}

// The error_code overload keeps a failed removal from throwing out of a destructor.
TestPki::~TestPki() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::shared_ptr<boost::asio::ssl::context> TestPki::server_context(const std::string& dns_name) const {
  // This function-local static is shared by every TestPki in the process, so successive leaves get
  // 101, 102 and so on.
  static long serial = 100;
  Key key = new_key();
  Cert cert = make_cert(key.get(), dns_name, keys_->ca_cert.get(), keys_->ca_key.get(), ++serial);
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  const std::string cert_pem = pem(cert.get()), key_pem = pem(key.get());
  // Only the leaf is presented, so a client must already trust the CA through ca_file to verify
  // it.
  ctx->use_certificate_chain(boost::asio::buffer(cert_pem));
  ctx->use_private_key(boost::asio::buffer(key_pem), boost::asio::ssl::context::pem);
  return ctx;
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  // The old value is copied out before setenv can replace it. An empty value is still kept,
  // because the optional tells "empty" apart from "unset".
  if (const char* old = std::getenv(name)) previous_ = old;
  ::setenv(name, value.c_str(), 1);
}

// A variable that was unset before the object existed is unset again rather than left empty.
ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace solvane::connection::test
