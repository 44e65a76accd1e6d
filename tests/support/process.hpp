// Runs the bridge as its parent would: a child process with pipes on its
// standard streams.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace harness {

using namespace std::chrono_literals;

struct options {
  std::vector<std::string> env;   // NAME=value, added to the test's own environment
  std::string stdout_path;        // standard output to this file instead of a pipe
  std::string stderr_path;        // standard error to this file instead of a pipe
  bool ignore_sigpipe = false;    // start the child with SIGPIPE ignored
  bool nonblocking_stdin = false; // hand over standard input in non-blocking mode
  long address_space_limit = 0;   // RLIMIT_AS in bytes, 0 for none
  // Run the executable under the command in BRIDGE_TEST_WRAPPER, when that is
  // set (an absolute path and its arguments, separated by blanks), as CI runs
  // the bridge under valgrind.
  bool wrap = true;
};

// True when BRIDGE_TEST_WRAPPER is set: timings then say nothing.
bool wrapped();

struct exit_status {
  int code = -1;    // exit code, -1 when ended by a signal
  int signal = 0;   // the signal that ended it, 0 when it exited
  long max_rss_kb = 0;
  double seconds = 0;  // from start to exit
};

class process {
 public:
  process(const std::string &executable, const options &opts = {});
  ~process();
  process(const process &) = delete;
  process &operator=(const process &) = delete;

  pid_t pid() const { return pid_; }

  // Writes all of bytes to standard input; false when the pipe broke.
  bool write(std::string_view bytes);
  void close_stdin();
  // Closes the reading end of standard output.
  void close_stdout();

  // The next line of standard output without its newline, or nothing when
  // the timeout passes first or standard output ends.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
  // Everything still to come on standard output, up to its end.
  std::string read_all();
  // Everything on standard error so far and up to its end.
  std::string read_stderr();

  // Waits for the child to end; `limit` bounds the wait, after which it is
  // killed (and the test told by the returned signal SIGKILL).
  exit_status wait(std::chrono::milliseconds limit = 60s);
  // True while the child runs (without reaping it).
  bool running();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string pending_;  // bytes of standard output read past the last line
  std::string stderr_text_;
  std::thread stderr_reader_;
  std::chrono::steady_clock::time_point start_;
  std::optional<exit_status> status_;
};

struct result {
  std::string out, err;
  exit_status status;
};

// Runs the child with `input` on standard input (closed after it, while its
// output is read), and collects everything.
result run(const std::string &executable, std::string_view input, const options &opts = {});

// A fresh temporary directory, removed with its contents at the end.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, std::string_view contents);

}  // namespace harness
