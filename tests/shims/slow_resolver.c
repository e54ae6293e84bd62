// A getaddrinfo for tests that preload it (LD_PRELOAD): the one host name in SOLVANE_SLOW_HOST
// is answered only after SOLVANE_SLOW_SECONDS (default 8), as 127.0.0.1, the way a resolver
// that waits on an unreachable name server answers late; every other name goes to the C
// library's own getaddrinfo at once. It lets a test give up a connection while its name is
// still resolving, without a name server of its own.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

static double slow_seconds(void) {
  const char* text = getenv("SOLVANE_SLOW_SECONDS");
  double seconds = text ? strtod(text, NULL) : 8.0;
  return seconds > 0 ? seconds : 0;
}

// Sleeps the whole time, signals or not: a signal handled by another part of the process must
// not shorten the delay that a test counts on.
static void sleep_for(double seconds) {
  struct timespec left = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  // Looked up on every call: no state shared between the threads that resolve at once.
  getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (real == NULL) {
    errno = ENOSYS;
    return EAI_SYSTEM;
  }
  const char* slow = getenv("SOLVANE_SLOW_HOST");
  if (node == NULL || slow == NULL || strcmp(node, slow) != 0) return real(node, service, hints, res);
  sleep_for(slow_seconds());
  return real("127.0.0.1", service, hints, res);
}
