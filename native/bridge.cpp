// tdlib-stdio-bridge: drives one TDLib client over the standard streams.
//
// Every line of standard input goes to TDLib as one JSON request; every JSON
// text that TDLib hands out goes to standard output as one flushed line. The
// end of input or the line "__close__" closes the client in order.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>
#include <string_view>
#include <thread>

// TDLib's JSON interface (td/telegram/td_json_client.h).
extern "C" {
int td_create_client_id();
void td_send(int client_id, const char *request);
const char *td_receive(double timeout);
const char *td_execute(const char *request);
}

int main() {
  // Each thread has a stream of its own: the reader reads std::cin's buffer,
  // the main thread writes std::cout's. Neither touches the C streams.
  std::ios::sync_with_stdio(false);

  // TDLib's default log level writes requests, their secrets included, to
  // standard error; the parent may raise it again with setLogVerbosityLevel.
  td_execute(R"({"@type":"setLogVerbosityLevel","new_verbosity_level":2})");

  constexpr double receive_timeout = 0.2;
  std::atomic<bool> running{true};
  // Counts the main thread's writes of a line, odd while one is under way. A
  // write that the reader finds under way at two of its line starts in a row
  // is held up (the parent is not reading), and the reader takes no further
  // line until it has gone through: a parent that stops reading the answers
  // also stops the requests.
  std::atomic<unsigned> writes{0};
  const int client_id = td_create_client_id();

  std::thread reader([&client_id, &running, &writes] {
    constexpr std::size_t line_limit = 2097152;
    std::streambuf &input = *std::cin.rdbuf();
    std::array<char, 65536> chunk;  // read from standard input, not yet taken
    std::size_t next = 0, end = 0;
    std::string line;  // the current line, at most line_limit + 1 bytes of it
    bool input_over = false;
    unsigned write_seen = 0;  // the write under way at the last line start
    while (!input_over) {
      const unsigned write = writes.load();
      if (write % 2 == 1 && write == write_seen) writes.wait(write);
      write_seen = write;
      line.clear();
      bool line_started = false;
      try {
        for (;;) {
          if (next == end) {
            next = end = 0;
            try {
              // Take all that can be had without waiting (what the pipe
              // holds, not just the stream's small buffer), or else wait
              // for the next bytes.
              std::streamsize available = input.in_avail();
              if (available <= 0 && input.sgetc() != EOF) available = std::max<std::streamsize>(input.in_avail(), 1);
              if (available > 0) end = input.sgetn(chunk.data(), std::min<std::streamsize>(available, chunk.size()));
            } catch (const std::ios_base::failure &) {
              // A read error (a non-blocking input with nothing to read
              // among them) ends the input, as its end does.
            }
            if (end == 0) {
              input_over = true;
              break;
            }
          }
          line_started = true;
          const char *from = chunk.data() + next;
          const char *newline = static_cast<const char *>(std::memchr(from, '\n', end - next));
          const std::size_t length = (newline != nullptr ? newline : chunk.data() + end) - from;
          if (line.size() <= line_limit) {
            line.append(from, std::min(length, line_limit + 1 - line.size()));
          }
          next += length;
          if (newline != nullptr) {
            ++next;
            break;
          }
        }
      } catch (const std::bad_alloc &) {
        break;  // out of memory: the input ends here, this line unsent
      }
      if (!line_started) break;
      if (line.size() > line_limit) continue;  // over-long: dropped unsent
      if (line == "__close__") break;
      td_send(client_id, line.c_str());
    }
    running.exchange(false);
  });

  while (running.load()) {
    const char *text = td_receive(receive_timeout);
    if (text == nullptr) continue;
    writes.fetch_add(1);
    std::cout << text << '\n' << std::flush;
    writes.fetch_add(1);
    writes.notify_all();
    if (!std::cout) break;
  }

  td_send(client_id, R"({"@type":"close"})");
  for (int receives = 0; receives < 25; ++receives) {
    const char *text = td_receive(receive_timeout);
    if (text != nullptr && std::string_view(text).find("authorizationStateClosed") != std::string_view::npos) break;
  }

  reader.join();
  return 0;
}
