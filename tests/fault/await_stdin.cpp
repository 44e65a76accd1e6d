// Preloaded into the bridge: holds the process back, before main, until
// something waits to be read on standard input, so that what the test wrote
// first is all there at the bridge's first read.
#include <poll.h>

namespace {

[[gnu::constructor]] void await_stdin() {
  pollfd input{0, POLLIN, 0};
  poll(&input, 1, 60000);
}

}  // namespace
