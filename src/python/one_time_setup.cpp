#include "python/one_time_setup.hpp"

#include <openssl/ssl.h>

#include <string>

#include "logging/setup.hpp"
#include "python/py_err.hpp"
#include "schema/version_hash.hpp"

namespace solvane::py {
namespace {

enum class State { NotRun, Done, Failed };

// Guarded by the interpreter lock.
State g_state = State::NotRun;
std::string g_failure;

// Installs the TLS library's process-wide state (algorithms, error strings) that every TLS
// session of the connections uses.
bool init_tls() {
  return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
}

void one_time_setup() {
  if (!logging::init_logging(logging::LoggingSettings::from_environment())) {
    throw InternalFault("unable to initialize tracing");
  }
  if (!init_tls()) throw InternalFault("unable to setup tls providers");
  // Computed here, under the interpreter lock that a fork from Python also needs, before any
  // session's thread asks for it: a child then inherits it whole and never digests anything
  // itself on a session's path.
  (void)schema::protocol_version_hash();
}

}  // namespace

void ensure_one_time_setup() {
  if (g_state == State::Done) return;
  if (g_state == State::Failed) throw InternalFault(g_failure);
  try {
    one_time_setup();
    g_state = State::Done;
  } catch (const InternalFault& fault) {
    g_state = State::Failed;
    g_failure = fault.what();
    throw;
  }
}

}  // namespace solvane::py
