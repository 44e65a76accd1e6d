// Preloaded into every bridge linked with the real TDLib that the tests run:
// keeps TDLib off the network, which it would otherwise reach for Telegram's
// servers as soon as it has its parameters. It may open no Internet socket and
// resolve no name, as on a machine without network; everything local works as
// before.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" {

int socket(int domain, int type, int protocol) {
  if (domain == AF_INET || domain == AF_INET6) {
    errno = EACCES;
    return -1;
  }
  static const auto next = reinterpret_cast<int (*)(int, int, int)>(dlsym(RTLD_NEXT, "socket"));
  return next(domain, type, protocol);
}

int getaddrinfo(const char *, const char *, const addrinfo *, addrinfo **) { return EAI_FAIL; }

}  // extern "C"
