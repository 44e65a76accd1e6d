// Preloaded into the bridge linked with the real TDLib: passes td_send and
// td_receive on to TDLib and appends a record of each call to the file named
// by FAULT_TRACE, one line each:
//   send TEXT
//   receive TEXT      or      receive null
// TDLib's JSON texts hold no newline, so a line is a record.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

template <typename function>
function next(const char *name) {
  return reinterpret_cast<function>(dlsym(RTLD_NEXT, name));
}

void record(std::string line) {
  static const int fd = [] {
    const char *path = std::getenv("FAULT_TRACE");
    return path != nullptr ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
  }();
  if (fd < 0) return;
  line += '\n';
  // One write a record: the two threads' records never interleave.
  if (write(fd, line.data(), line.size()) < 0) std::abort();
}

}  // namespace

extern "C" {

void td_send(int client_id, const char *request) {
  static const auto send = next<void (*)(int, const char *)>("td_send");
  record(std::string("send ") + request);
  send(client_id, request);
}

const char *td_receive(double timeout) {
  static const auto receive = next<const char *(*)(double)>("td_receive");
  const char *text = receive(timeout);
  record(text != nullptr ? std::string("receive ") + text : std::string("receive null"));
  return text;
}

}  // extern "C"
