/*
 * Starts a child on pipes or files, feeds and reads it, and collects its exit status. Standard
 * error is drained by a thread of its own from the start, while standard input and output move
 * only when the test asks for it. Bytes read past a line wait in `pending_` for the next read, and
 * `status_` keeps the result of the one reaping, which the destructor forces when the test has not
 * waited.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char **environ;

namespace harness {
namespace {

[[noreturn]] void fail(const std::string &what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Close-on-exec matters here: dup2 clears the flag on descriptors 0 to 2, so of these pipes the
// child keeps just those copies. If it inherited the writing end of its own standard input, it
// would never see the end of input.
void make_pipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
}

// Ignore SIGPIPE in the tests themselves: a write to a bridge that has gone
// must come back as EPIPE.
const bool sigpipe_ignored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::vector<std::string> wrapper() {
  std::vector<std::string> words;
  const char *value = std::getenv("BRIDGE_TEST_WRAPPER");
  std::string word;
  // The terminating zero is handled like a blank, so the last word is stored too. Empty words are
  // dropped: "/bin/a  -q" with two blanks gives two words. An unset variable gives none.
  for (const char *c = value != nullptr ? value : ""; ; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  return words;
}

}  // namespace

bool wrapped() { return !wrapper().empty(); }

process::process(const std::string &executable, const options &opts) {
  (void)sigpipe_ignored;
  int in[2], out[2], err[2];
  make_pipe(in);
  make_pipe(out);
  make_pipe(err);
  int out_file = -1, err_file = -1;
  if (!opts.stdout_path.empty()) {
    out_file = open(opts.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_file < 0) fail("open " + opts.stdout_path);
  }
  if (!opts.stderr_path.empty()) {
    err_file = open(opts.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err_file < 0) fail("open " + opts.stderr_path);
  }
  // The flag belongs to the open pipe end, which the child shares through fork and dup2; the
  // writing end kept here stays blocking.
  if (opts.nonblocking_stdin && fcntl(in[0], F_SETFL, fcntl(in[0], F_GETFL) | O_NONBLOCK) != 0) fail("fcntl");

  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> env_strings;
  for (char **e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  std::vector<std::string> extras = opts.env;
  if (executable == BRIDGE) {
    // The real TDLib stays off the network: it would reach for Telegram's
    // servers as soon as it has its parameters.
    auto preload = std::find_if(extras.begin(), extras.end(), [](const std::string &s) { return s.rfind("LD_PRELOAD=", 0) == 0; });
    if (preload == extras.end()) {
      extras.push_back("LD_PRELOAD=" TEST_OFFLINE);
    } else {
      *preload += ":" TEST_OFFLINE;
    }
  }
  for (const std::string &extra : extras) {
    // The name keeps its "=", so "A=1" replaces "A=0" but leaves "AB=0" alone. Of two extras with
    // one name the later wins.
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env_strings, [&](const std::string &s) { return s.rfind(name, 0) == 0; });
    env_strings.push_back(extra);
  }
  std::vector<char *> envp;
  for (std::string &s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.wrap ? wrapper() : std::vector<std::string>{};
  args.push_back(executable);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  start_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out_file >= 0 ? out_file : out[1], 1);
    dup2(err_file >= 0 ? err_file : err[1], 2);
    struct sigaction action {};
    // An ignored signal stays ignored across exec, and the tests ignore SIGPIPE, so the default
    // has to be restored explicitly.
    action.sa_handler = opts.ignore_sigpipe ? SIG_IGN : SIG_DFL;
    sigaction(SIGPIPE, &action, nullptr);
    if (opts.address_space_limit > 0) {
      struct rlimit limit {};
      limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(opts.address_space_limit);
      setrlimit(RLIMIT_AS, &limit);
    }
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed: the test then sees exit code 127. _exit skips the exit
    // handlers and stream buffers copied from the test process.
    _exit(127);
  }
  // If the parent held on to a writing end of the output pipes, reads would never meet their end;
  // if it held on to in[0], a write to a dead child would not give EPIPE.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (out_file >= 0) close(out_file);
  if (err_file >= 0) close(err_file);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  // Reading all along keeps the child from blocking on a full pipe. `stderr_text_` belongs to this
  // thread until it is joined.
  stderr_reader_ = std::thread([this] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(stderr_, buffer, sizeof buffer);
      if (n <= 0) break;
      stderr_text_.append(buffer, static_cast<std::size_t>(n));
    }
  });
}

// The child has to be gone before the join, since the reader stops only when standard error ends
// or fails.
process::~process() {
  if (!status_) {
    kill(pid_, SIGKILL);
    wait(10s);
  }
  close_stdin();
  close_stdout();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  if (stderr_ >= 0) close(stderr_);
}

bool process::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void process::close_stdin() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
}

void process::close_stdout() {
  if (stdout_ >= 0) close(stdout_);
  stdout_ = -1;
}

// Buffered lines are served before the clock is looked at. With "a\nb\nc" read at once, the calls
// return "a", then "b"; at the end of output the third returns nothing and "c" stays for
// read_all().
std::optional<std::string> process::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
    pollfd fd{stdout_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string process::read_all() {
  std::string all = std::move(pending_);
  pending_.clear();
  if (stdout_ < 0) return all;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(stdout_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

std::string process::read_stderr() {
  if (stderr_reader_.joinable()) stderr_reader_.join();
  return stderr_text_;
}

exit_status process::wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = wait4(pid_, &status, WNOHANG, &usage);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) fail("wait4");
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      wait4(pid_, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  exit_status result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  result.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) result.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  status_ = result;
  return result;
}

bool process::running() {
  if (status_) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child for wait() to reap; si_pid stays 0 while there is nothing to
  // report.
  return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

result run(const std::string &executable, std::string_view input, const options &opts) {
  process child(executable, opts);
  // Writing and reading at once avoids a deadlock: with input larger than the pipe holds, the
  // child may stop reading until its own output is taken.
  std::thread writer([&] {
    child.write(input);
    child.close_stdin();
  });
  result r;
  r.out = child.read_all();
  writer.join();
  r.status = child.wait();
  r.err = child.read_stderr();
  return r;
}

temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bridge-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
  path_ = pattern;
}

temp_dir::~temp_dir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

void write_file(const std::string &path, std::string_view contents) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

}  // namespace harness
