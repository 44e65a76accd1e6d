// bridge-bench: the bridge measured side by side with an in-process TDLib
// client and with cat, in alternating runs, on the same libtdjson.
//
//   in-process  a TDLib client in the benchmark's own code (in a fresh copy
//               of this program, see below): one thread hands every request
//               to td_send, then calls td_receive until every "@extra" has
//               come back, as an in-process binding does; the notes also give
//               a variant that sends from a second thread while the first
//               receives
//   bridge      the bridge, driven through its pipes: one thread writes the
//               requests, another reads the answers; standard input stays
//               open until every answer is back, then "__close__"
//   cat         cat in the bridge's place: what the pipes themselves allow
//               (its "answers" are the request lines echoed back, which carry
//               the same "@extra")
//
// Every run of every side is a fresh process, so that each starts from the
// same state (malloc's heap and its thresholds among it): the bridge and cat
// as children, the in-process client in a fresh copy of this program
// (/proc/self/exe --in-process ...), which loads libtdjson, makes the
// workload's requests as this program does, measures once and prints its
// figures. Each timed part starts after one warm-up round trip of the
// workload's kind, so that process start-up and TDLib's own start are left
// out; the close is left out too.
//
// Usage: bridge-bench [--quick] [--runs N] [--only small,big,latency,long]
//                     [--bridge PATH] [--standin-bridge PATH] [--tdjson PATH]
// --quick (or BENCH_QUICK=1 in the environment) runs once at tiny sizes, so
// that CI sees that every part still works; its figures mean nothing.
// Exits 1 when a part fails (an answer missing, doubled or wrong, a child
// that exits badly), never because of a figure.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char **environ;

namespace {

// TDLib's JSON interface, loaded with dlopen: in the in-process client's
// process, and in this program only after the launcher below is forked (so
// that the launcher stays small), for the library's path.
int (*td_create_client_id)();
void (*td_send)(int client_id, const char *request);
const char *(*td_receive)(double timeout);
const char *(*td_execute)(const char *request);

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// True in the in-process client's process, whose standard error goes to a
// file: its failure goes to its standard output too, for the parent to show.
bool in_process_child = false;

[[noreturn]] void fail(const std::string &what) {
  std::fprintf(stderr, "bridge-bench: FAILED: %s\n", what.c_str());
  std::fflush(stderr);
  if (in_process_child) {
    std::printf("FAILED: %s\n", what.c_str());
    std::fflush(stdout);
  }
  std::_Exit(1);
}

// The number after the last "@extra": in the tail of an answer, or -1 (an
// update, which has none).
long extra_of(std::string_view tail) {
  constexpr std::string_view key = "\"@extra\":";
  std::size_t at = tail.rfind(key);
  if (at == std::string_view::npos) return -1;
  at += key.size();
  long value = 0;
  bool digits = false;
  for (; at < tail.size() && tail[at] >= '0' && tail[at] <= '9'; ++at) {
    value = value * 10 + (tail[at] - '0');
    digits = true;
  }
  return digits ? value : -1;
}

constexpr std::size_t tail_keep = 160;  // enough for "@extra" and what follows it

std::string_view tail_of(std::string_view text) {
  return text.size() > tail_keep ? text.substr(text.size() - tail_keep) : text;
}

// Bytes in memory of their own (mmap), not from malloc: big buffers, freed,
// would raise malloc's dynamic mmap threshold, after which TDLib's own big
// allocations in the in-process client's process (which makes its requests
// too) would come cheaper than in the bridge's fresh process.
class mapped_bytes {
 public:
  mapped_bytes() = default;
  explicit mapped_bytes(std::size_t size) : size_(size) {
    if (size == 0) return;
    void *p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) fail("mmap of " + std::to_string(size) + " bytes failed");
    data_ = static_cast<char *>(p);
  }
  mapped_bytes(mapped_bytes &&other) noexcept { swap(other); }
  mapped_bytes &operator=(mapped_bytes &&other) noexcept {
    swap(other);
    return *this;
  }
  ~mapped_bytes() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  void swap(mapped_bytes &other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }
  char *data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char *data_ = nullptr;
  std::size_t size_ = 0;
};

// Checks off the answers to requests 1..count by their "@extra".
class answer_tally {
 public:
  answer_tally(std::size_t count, std::size_t min_length, std::string what)
      : seen_(count + 1), min_length_(min_length), what_(std::move(what)) {}  // bits: below the mmap threshold

  // Takes one answer; true once every request has its answer.
  bool take(long extra, std::size_t length, std::string_view tail) {
    if (extra < 1) return false;  // an update, or the warm-up's answer
    if (static_cast<std::size_t>(extra) >= seen_.size()) fail(what_ + ": answer with unknown @extra " + std::to_string(extra));
    if (seen_[extra]) fail(what_ + ": second answer for @extra " + std::to_string(extra));
    if (tail.find("\"@type\":\"error\"") != std::string_view::npos)
      fail(what_ + ": error answer: " + std::string(tail));
    if (length < min_length_)
      fail(what_ + ": answer of " + std::to_string(length) + " bytes, expected at least " + std::to_string(min_length_));
    seen_[extra] = true;
    return ++got_ == seen_.size() - 1;
  }

 private:
  std::vector<bool> seen_;
  std::size_t got_ = 0;
  std::size_t min_length_;
  std::string what_;
};


// --- the launcher ------------------------------------------------------------
//
// The children are started and reaped by a process forked off at the start,
// while this program is still small: a child's peak resident memory as wait4
// reports it includes what its parent had resident when it was forked (exec
// carries the old memory's high-water mark over), and this program later holds
// its requests.

int launcher_socket = -1;

void send_message(int socket, const std::string &data, const int *fds, int fd_count) {
  iovec io{const_cast<char *>(data.data()), data.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  if (fd_count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(fd_count * sizeof(int));
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(fd_count * sizeof(int));
    std::memcpy(CMSG_DATA(header), fds, fd_count * sizeof(int));
  }
  if (::sendmsg(socket, &message, 0) < 0) fail("launcher: sendmsg: " + std::string(std::strerror(errno)));
}

// One message; empty at the peer's end. Up to two descriptors go to fds.
std::string receive_message(int socket, int *fds) {
  static const mapped_bytes buffer(1 << 20);  // not from malloc (see mapped_bytes)
  iovec io{buffer.data(), buffer.size()};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0) fail("launcher: recvmsg: " + std::string(std::strerror(errno)));
  std::string data(buffer.data(), static_cast<std::size_t>(n));
  for (cmsghdr *header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
    if (fds != nullptr && header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
      std::memcpy(fds, CMSG_DATA(header), header->cmsg_len - CMSG_LEN(0));
  return data;
}

std::vector<std::string> split_nul(const std::string &data) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < data.size()) {
    const std::size_t end = data.find('\0', start);
    parts.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Requests: "s" STDERR_PATH \0 ARGC \0 ARGV... \0 ENV... (the whole
// environment), answered with the pid and the parent's ends of the two pipes;
// "w" PID, answered with "STATUS MAXRSS_KIB" once the child has ended.
[[noreturn]] void launcher_loop(int socket) {
  for (;;) {
    const std::string request = receive_message(socket, nullptr);
    if (request.empty()) std::_Exit(0);
    if (request[0] == 'w') {
      const pid_t pid = static_cast<pid_t>(std::atol(request.c_str() + 1));
      int status = 0;
      rusage usage{};
      pid_t done;
      do done = ::wait4(pid, &status, 0, &usage);
      while (done < 0 && errno == EINTR);
      if (done != pid) status = -1;
      send_message(socket, std::to_string(status) + " " + std::to_string(usage.ru_maxrss), nullptr, 0);
      continue;
    }
    std::vector<std::string> parts = split_nul(request.substr(1));
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) fail("pipe: " + std::string(std::strerror(errno)));
    const std::size_t argc = parts.size() > 2 ? std::strtoul(parts[1].c_str(), nullptr, 10) : 0;
    if (argc < 1 || parts.size() < 2 + argc) fail("launcher: bad request");
    std::vector<char *> argv, envp;
    for (std::size_t i = 2; i < 2 + argc; ++i) argv.push_back(parts[i].data());
    argv.push_back(nullptr);
    for (std::size_t i = 2 + argc; i < parts.size(); ++i) envp.push_back(parts[i].data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, parts[0].c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    const int fds[2] = {in[1], out[0]};
    send_message(socket, error != 0 ? "-" + std::string(std::strerror(error)) : std::to_string(pid), fds, 2);
    ::close(in[1]);
    ::close(out[0]);
  }
}

void start_launcher() {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) fail("socketpair failed");
  const pid_t pid = ::fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    ::close(sockets[0]);
    launcher_loop(sockets[1]);
  }
  ::close(sockets[1]);
  launcher_socket = sockets[0];
}

// A child process with pipes on its standard input and output; its standard
// error goes to a file.
class child {
 public:
  child(const std::string &executable, const std::vector<std::string> &env_add, const std::string &stderr_path,
        std::string name, const std::vector<std::string> &args = {})
      : name_(std::move(name)) {
    std::string request = "s" + stderr_path + '\0' + std::to_string(1 + args.size()) + '\0' + executable + '\0';
    for (const std::string &arg : args) request.append(arg).push_back('\0');
    for (char **e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      bool replaced = false;
      for (const std::string &add : env_add)
        if (entry.substr(0, entry.find('=') + 1) == std::string_view(add).substr(0, add.find('=') + 1)) replaced = true;
      // The stand-in's log would cost the bridge time: never pass it on.
      if (!replaced && entry.rfind("TDSTANDIN_", 0) != 0) request.append(entry).push_back('\0');
    }
    for (const std::string &add : env_add) request.append(add).push_back('\0');
    send_message(launcher_socket, request, nullptr, 0);
    int fds[2] = {-1, -1};
    const std::string answer = receive_message(launcher_socket, fds);
    in_ = fds[0];
    out_ = fds[1];
    if (answer.empty() || answer[0] == '-') fail("cannot start " + executable + ": " + answer.substr(answer.empty() ? 0 : 1));
    pid_ = static_cast<pid_t>(std::atol(answer.c_str()));
    buffer_ = mapped_bytes(1 << 20);
  }

  child(const child &) = delete;
  child &operator=(const child &) = delete;

  ~child() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  void write_all(const char *data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(in_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(name_ + ": write to its standard input: " + std::strerror(errno));
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  void write_all(std::string_view text) { write_all(text.data(), text.size()); }

  // Reads lines until on_line(extra, length, tail) returns true. A line is
  // seen as its length and at most its last tail_keep bytes.
  template <class F>
  void read_until(F &&on_line) {
    auto last_progress = clock_type::now();
    for (;;) {
      while (next_ < end_) {
        const char *from = buffer_.data() + next_;
        const char *newline = static_cast<const char *>(std::memchr(from, '\n', end_ - next_));
        const std::size_t n = (newline != nullptr ? newline : buffer_.data() + end_) - from;
        next_ += n;
        std::string_view tail;
        std::size_t length;
        if (newline != nullptr && line_length_ == 0) {
          tail = tail_of(std::string_view(from, n));
          length = n;
        } else {
          const std::string_view piece = tail_of(std::string_view(from, n));
          line_tail_.append(piece);
          if (line_tail_.size() > 4 * tail_keep) line_tail_.erase(0, line_tail_.size() - tail_keep);
          line_length_ += n;
          if (newline == nullptr) break;
          tail = tail_of(line_tail_);
          length = line_length_;
        }
        ++next_;  // the newline
        const bool done = on_line(extra_of(tail), length, tail);
        line_tail_.clear();
        line_length_ = 0;
        if (done) return;
      }
      next_ = end_ = 0;
      pollfd p{out_, POLLIN, 0};
      const int ready = ::poll(&p, 1, 1000);
      if (ready == 0) {
        if (seconds_since(last_progress) > 60) fail(name_ + ": no output for 60 s before every answer came back");
        continue;
      }
      const ssize_t n = ::read(out_, buffer_.data(), buffer_.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) fail(name_ + ": read from its standard output: " + std::strerror(errno));
      if (n == 0) fail(name_ + ": its standard output ended before every answer came back");
      end_ = static_cast<std::size_t>(n);
      last_progress = clock_type::now();
    }
  }

  // Ends the input (after close_line, when given), reads the output to its
  // end (into `output`, when given; it must come within `limit` seconds),
  // and waits for the exit, which must be 0. Returns the peak resident memory
  // in KiB.
  long finish(std::string_view close_line, std::string *output = nullptr, double limit = 60) {
    write_all(close_line);
    ::close(in_);
    in_ = -1;
    const auto start = clock_type::now();
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 1000) == 0) {
        if (seconds_since(start) > limit)
          fail(name_ + ": did not end its output within " + std::to_string(static_cast<long>(limit)) +
               " s of the close");
        continue;
      }
      const ssize_t n = ::read(out_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (output != nullptr) output->append(buffer_.data(), static_cast<std::size_t>(n));
    }
    ::close(out_);
    out_ = -1;
    const auto [status, max_rss_kib] = reap();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      fail(name_ + ": exited with status " + std::to_string(status) +
           (output != nullptr && !output->empty() ? ": " + output->substr(0, output->find_last_not_of('\n') + 1)
                                                  : std::string()));
    return max_rss_kib;
  }

  // The exit status and the peak resident memory in KiB, from the launcher's
  // wait4.
  std::pair<int, long> reap() {
    send_message(launcher_socket, "w" + std::to_string(pid_), nullptr, 0);
    pid_ = -1;
    const std::string answer = receive_message(launcher_socket, nullptr);
    const std::size_t space = answer.find(' ');
    if (space == std::string::npos) fail(name_ + ": the launcher did not answer");
    return {std::atoi(answer.c_str()), std::atol(answer.c_str() + space + 1)};
  }

 private:
  std::string name_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  mapped_bytes buffer_;
  std::size_t next_ = 0, end_ = 0;
  std::string line_tail_;
  std::size_t line_length_ = 0;
};

// The requests of one workload: request i (from 1) carries "@extra":i. One
// more of the same kind, with "@extra":0, warms up each run, so that every
// process meets the workload's sizes once before it is timed.
struct requests {
  mapped_bytes warm_up;             // that request, with "\0" at its end
  mapped_bytes stream;              // the lines, each ending in "\n"
  mapped_bytes texts;               // the same with "\0" in place of "\n"
  std::vector<std::size_t> starts;  // where each line starts
  std::size_t min_answer = 0;       // the shortest acceptable answer
  std::size_t count() const { return starts.size(); }
  std::string_view line(std::size_t i) const {  // with its "\n"
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
    return stream.view().substr(starts[i], end - starts[i]);
  }
  const char *text(std::size_t i) const { return texts.data() + starts[i]; }
};

// The requests, made twice: once to size them, once to write them.
requests make_requests(std::size_t count, const std::function<void(std::size_t, std::string &)> &make) {
  requests r;
  r.starts.reserve(count);
  static std::string line = [] {  // never freed, never grown (see mapped_bytes)
    std::string scratch;
    scratch.reserve(4 << 20);
    return scratch;
  }();
  std::size_t size = 0;
  for (std::size_t i = 1; i <= count; ++i) {
    line.clear();
    make(i, line);
    r.starts.push_back(size);
    size += line.size() + 1;
  }
  line.clear();
  make(0, line);
  r.warm_up = mapped_bytes(line.size() + 1);
  std::memcpy(r.warm_up.data(), line.c_str(), line.size() + 1);
  r.stream = mapped_bytes(size);
  r.texts = mapped_bytes(size);
  for (std::size_t i = 1; i <= count; ++i) {
    line.clear();
    make(i, line);
    line.push_back('\n');
    std::memcpy(r.stream.data() + r.starts[i - 1], line.data(), line.size());
    line.back() = '\0';
    std::memcpy(r.texts.data() + r.starts[i - 1], line.data(), line.size());
  }
  return r;
}

// The requests of the workload `name` ("small", "big" or "latency"): the
// same in this program and in the in-process client's process.
requests workload_requests(const std::string &name, std::size_t count, std::size_t big_size) {
  if (name == "small")
    return make_requests(count, [](std::size_t i, std::string &line) {
      line += R"({"@type":"testSquareInt","x":)" + std::to_string(i) + R"(,"@extra":)" + std::to_string(i) + "}";
    });
  if (name == "big") {
    requests r = make_requests(count, [&](std::size_t i, std::string &line) {
      line += R"({"@type":"testCallString","x":")";
      for (std::size_t k = 0; k < big_size; ++k) line += "abcdefghijklmnopqrstuvwxyz0123456789"[k % 36];
      line += R"(","@extra":)" + std::to_string(i) + "}";
    });
    r.min_answer = big_size;
    return r;
  }
  if (name == "latency")
    return make_requests(count, [](std::size_t i, std::string &line) {
      line += R"({"@type":"testSquareInt","x":)" + std::to_string(i % 1000) + R"(,"@extra":)" + std::to_string(i) + "}";
    });
  fail("unknown workload " + name);
}

const std::string warm_up_line = R"({"@type":"testSquareInt","x":3,"@extra":0})";

// --- the in-process client ---------------------------------------------------
//
// It runs in a process of its own (see in_process_main), started as the
// bridge is, once for every run.

class in_process {
 public:
  in_process() {
    td_execute(R"({"@type":"setLogVerbosityLevel","new_verbosity_level":2})");
    client_ = td_create_client_id();
  }

  ~in_process() {
    td_execute(R"({"@type":"setLogVerbosityLevel","new_verbosity_level":1})");
    td_send(client_, R"({"@type":"close"})");
    for (int i = 0; i < 25; ++i) {
      const char *text = td_receive(0.2);
      if (text != nullptr && std::strstr(text, "authorizationStateClosed") != nullptr) break;
    }
  }

  // The workload's warm-up request, which waits out TDLib's start as well.
  void warm_up(const requests &r) {
    td_send(client_, r.warm_up.data());
    wait_for(0);
  }

  // Sends every request, then receives every answer; with `sender_thread`,
  // a second thread sends while this one receives.
  double throughput(const requests &r, bool sender_thread) {
    answer_tally tally(r.count(), r.min_answer, "in-process");
    const auto start = clock_type::now();
    auto send_all = [&] {
      for (std::size_t i = 0; i < r.count(); ++i) td_send(client_, r.text(i));
    };
    std::thread sender;
    if (sender_thread) {
      sender = std::thread(send_all);
    } else {
      send_all();
    }
    for (;;) {
      const std::string_view text = receive();
      if (tally.take(extra_of(tail_of(text)), text.size(), tail_of(text))) break;
    }
    const double seconds = seconds_since(start);
    if (sender.joinable()) sender.join();
    return seconds;
  }

  std::vector<double> round_trips(const requests &r) {
    std::vector<double> times;
    times.reserve(r.count());
    for (std::size_t i = 0; i < r.count(); ++i) {
      const auto start = clock_type::now();
      td_send(client_, r.text(i));
      wait_for(static_cast<long>(i + 1));
      times.push_back(seconds_since(start));
    }
    return times;
  }

 private:
  std::string_view receive() {
    const auto start = clock_type::now();
    for (;;) {
      const char *text = td_receive(1.0);
      if (text != nullptr) return text;
      if (seconds_since(start) > 60) fail("in-process: no answer for 60 s");
    }
  }
  void wait_for(long extra) {
    while (extra_of(tail_of(receive())) != extra) {
    }
  }

  int client_ = 0;
};

// --- the bridge and cat through their pipes ----------------------------------

struct subject {
  std::string name;  // "bridge" or "cat"
  std::string executable;
  std::vector<std::string> env;
  std::string close_line;  // what ends its input before its end
  std::string stderr_path;
};

struct run_figures {
  double seconds = 0;
  long max_rss_kib = 0;
};

void warm_up(child &c, std::string_view line = warm_up_line) {
  // Written from a thread: cat hands a long line back while it is written.
  std::thread writer([&] {
    c.write_all(line);
    c.write_all("\n");
  });
  c.read_until([](long extra, std::size_t, std::string_view) { return extra == 0; });
  writer.join();
}

std::string_view warm_up_of(const requests &r) { return {r.warm_up.data(), r.warm_up.size() - 1}; }

run_figures piped_throughput(const subject &s, const requests &r) {
  child c(s.executable, s.env, s.stderr_path, s.name);
  warm_up(c, warm_up_of(r));
  answer_tally tally(r.count(), r.min_answer, s.name);
  const auto start = clock_type::now();
  std::thread writer([&] { c.write_all(r.stream.view()); });
  c.read_until([&](long extra, std::size_t length, std::string_view tail) { return tally.take(extra, length, tail); });
  run_figures f;
  f.seconds = seconds_since(start);
  writer.join();
  f.max_rss_kib = c.finish(s.close_line);
  return f;
}

// One request at a time, written and read from one thread: a second thread
// would add a wake-up to every round trip that the in-process client has not.
std::vector<double> piped_round_trips(const subject &s, const requests &r) {
  child c(s.executable, s.env, s.stderr_path, s.name);
  warm_up(c, warm_up_of(r));
  std::vector<double> times;
  times.reserve(r.count());
  for (std::size_t i = 0; i < r.count(); ++i) {
    const long extra = static_cast<long>(i + 1);
    const auto start = clock_type::now();
    c.write_all(r.line(i));
    c.read_until([&](long e, std::size_t, std::string_view) { return e == extra; });
    times.push_back(seconds_since(start));
  }
  c.finish(s.close_line);
  return times;
}

// The over-long line, then a short one: the time from the first byte written
// to the short line's answer. The bridge (against the stand-in, which echoes
// every request) must drop the long line; cat hands it back whole.
run_figures piped_long_line(const subject &s, const mapped_bytes &long_line, bool long_line_returns) {
  child c(s.executable, s.env, s.stderr_path, s.name);
  warm_up(c);
  const std::string short_line = R"({"@type":"testSquareInt","x":5,"@extra":1})";
  bool long_seen = false;
  const auto start = clock_type::now();
  std::thread writer([&] {
    c.write_all(long_line.view());
    c.write_all("\n" + short_line + "\n");
  });
  c.read_until([&](long extra, std::size_t length, std::string_view) {
    if (length == long_line.size()) {
      if (!long_line_returns) fail(s.name + ": the over-long line was sent on");
      long_seen = true;
      return false;
    }
    if (extra != 1 || length != short_line.size()) fail(s.name + ": unexpected answer of " + std::to_string(length) + " bytes");
    return true;
  });
  run_figures f;
  f.seconds = seconds_since(start);
  writer.join();
  if (long_line_returns && !long_seen) fail(s.name + ": the long line did not come back");
  f.max_rss_kib = c.finish(s.close_line);
  return f;
}

// The in-process client's one measurement (`mode`: "throughput",
// "throughput-thread" or "round-trips") on a workload, in a fresh copy of
// this program: the figures it prints (see in_process_main).
struct in_process_subject {
  std::string self;  // this program
  std::string tdjson;
  std::size_t big_size;
  std::string stderr_path;
};

std::vector<double> in_process_run(const in_process_subject &s, const std::string &mode, const std::string &workload,
                                   std::size_t count, std::size_t figure_count) {
  child c(s.self, {}, s.stderr_path, "in-process",
          {"--in-process", mode, workload, std::to_string(count), std::to_string(s.big_size), s.tdjson});
  std::string output;
  c.finish("", &output, 600);
  std::vector<double> figures;
  const char *at = output.c_str();
  for (char *end = nullptr;; at = end) {
    const double value = std::strtod(at, &end);
    if (end == at) break;
    figures.push_back(value);
  }
  if (figures.size() != figure_count || *at != '\n' || at[1] != '\0')
    fail("in-process: unexpected output: " + output);
  return figures;
}

// --- figures -------------------------------------------------------------------

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  rank = std::clamp<std::size_t>(rank, 1, v.size());
  return v[rank - 1];
}

std::string format(const char *pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string rate_text(double per_second, const char *unit) {
  if (std::string_view(unit) == "MiB/s") return format("%.0f MiB/s", per_second / (1 << 20));
  if (per_second >= 1e6) return format("%.2f M/s", per_second / 1e6);
  return format("%.0f k/s", per_second / 1e3);
}

std::string cpu_model() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  }
  return "unknown";
}

std::string library_of(const void *symbol) {
  Dl_info info{};
  if (dladdr(symbol, &info) != 0 && info.dli_fname != nullptr) {
    char resolved[4096];
    if (realpath(info.dli_fname, resolved) != nullptr) return resolved;
    return info.dli_fname;
  }
  return "unknown";
}

struct row {
  std::string workload, in_process, bridge, cat, vs_in_process, vs_cat, goal;
};

void print_table(const std::vector<row> &rows) {
  const std::vector<std::string> head = {"workload", "in-process", "bridge", "cat", "bridge/in-process", "bridge/cat",
                                         "goal"};
  std::vector<std::size_t> width(head.size());
  auto cells = [](const row &r) {
    return std::vector<std::string>{r.workload, r.in_process, r.bridge, r.cat, r.vs_in_process, r.vs_cat, r.goal};
  };
  for (std::size_t i = 0; i < head.size(); ++i) width[i] = head[i].size();
  for (const row &r : rows) {
    const auto c = cells(r);
    for (std::size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], c[i].size());
  }
  auto print = [&](const std::vector<std::string> &c) {
    std::string line;
    for (std::size_t i = 0; i < c.size(); ++i) {
      std::string cell = c[i];
      if (i + 1 < c.size()) cell.resize(width[i], ' ');
      line += cell;
      if (i + 1 < c.size()) line += "  ";
    }
    std::printf("%s\n", line.c_str());
  };
  print(head);
  std::string rule;
  for (std::size_t i = 0; i < width.size(); ++i) rule += std::string(width[i], '-') + (i + 1 < width.size() ? "  " : "");
  std::printf("%s\n", rule.c_str());
  for (const row &r : rows) print(cells(r));
}

std::string mib(long kib) { return format("%.1f MiB", static_cast<double>(kib) / 1024); }

struct settings {
  bool quick = false;
  int runs = 5;
  std::size_t small_count = 200000;
  std::size_t big_count = 50;
  std::size_t big_size = 2097152 - 100;
  std::size_t latency_count = 5000;
  std::size_t long_size = std::size_t{256} << 20;
  std::vector<std::string> only;
  std::string bridge, standin_bridge, tdjson;

  bool wanted(const std::string &workload) const {
    return only.empty() || std::find(only.begin(), only.end(), workload) != only.end();
  }
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bridge-bench [--quick] [--runs N] [--only small,big,latency,long] [--bridge PATH] "
               "[--standin-bridge PATH] [--tdjson PATH]\n");
  std::exit(2);
}

settings parse(int argc, char **argv) {
  settings s;
#ifdef BRIDGE
  s.bridge = BRIDGE;
#endif
#ifdef BRIDGE_STANDIN
  s.standin_bridge = BRIDGE_STANDIN;
#endif
#ifdef TDJSON
  s.tdjson = TDJSON;
#endif
  if (const char *quick = std::getenv("BENCH_QUICK"); quick != nullptr && std::string(quick) == "1") s.quick = true;
  bool runs_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--quick") {
      s.quick = true;
    } else if (arg == "--runs") {
      s.runs = std::atoi(value().c_str());
      runs_given = true;
      if (s.runs < 1) usage();
    } else if (arg == "--only") {
      const std::string list = value();
      std::size_t start = 0;
      while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        s.only.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (arg == "--bridge") {
      s.bridge = value();
    } else if (arg == "--standin-bridge") {
      s.standin_bridge = value();
    } else if (arg == "--tdjson") {
      s.tdjson = value();
    } else {
      usage();
    }
  }
  if (s.quick) {
    if (!runs_given) s.runs = 1;
    s.small_count = 2000;
    s.big_count = 3;
    s.latency_count = 200;
    s.long_size = std::size_t{8} << 20;
  }
  return s;
}

void load_tdjson(const std::string &path) {
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) fail("cannot load " + path + ": " + dlerror());
  auto symbol = [&](const char *name) {
    void *address = dlsym(library, name);
    if (address == nullptr) fail(path + " has no " + name);
    return address;
  };
  td_create_client_id = reinterpret_cast<int (*)()>(symbol("td_create_client_id"));
  td_send = reinterpret_cast<void (*)(int, const char *)>(symbol("td_send"));
  td_receive = reinterpret_cast<const char *(*)(double)>(symbol("td_receive"));
  td_execute = reinterpret_cast<const char *(*)(const char *)>(symbol("td_execute"));
}

// The in-process client's process: bridge-bench --in-process MODE WORKLOAD
// COUNT BIG_SIZE TDJSON (see in_process_run). Makes the workload's requests,
// warms up and measures once; prints the seconds of the throughput, or the
// p50 and p99 of the round trips in seconds, on one line; then closes the
// client.
int in_process_main(int argc, char **argv) {
  in_process_child = true;
  if (argc != 7) fail("in-process: expected MODE WORKLOAD COUNT BIG_SIZE TDJSON");
  const std::string mode = argv[2];
  if (mode != "throughput" && mode != "throughput-thread" && mode != "round-trips")
    fail("in-process: unknown mode " + mode);
  const requests r =
      workload_requests(argv[3], std::strtoul(argv[4], nullptr, 10), std::strtoul(argv[5], nullptr, 10));
  load_tdjson(argv[6]);
  in_process client;
  client.warm_up(r);
  std::string figures;
  if (mode == "round-trips") {
    const std::vector<double> times = client.round_trips(r);
    figures = format("%.9g", percentile(times, 0.50)) + " " + format("%.9g", percentile(times, 0.99));
  } else {
    figures = format("%.9g", client.throughput(r, mode == "throughput-thread"));
  }
  std::printf("%s\n", figures.c_str());
  std::fflush(stdout);
  return 0;  // the client closes on the way out
}

std::string self_path() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) fail("cannot read /proc/self/exe");
  return std::string(path, static_cast<std::size_t>(n));
}

}  // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]) == "--in-process") return in_process_main(argc, argv);
  start_launcher();
  const settings config = parse(argc, argv);
  if (config.bridge.empty()) fail("no bridge executable: give --bridge PATH");
  if (config.tdjson.empty()) fail("no libtdjson: give --tdjson PATH");
  load_tdjson(config.tdjson);  // only for its path, printed below

  char stderr_template[] = "/tmp/bridge-bench-stderr.XXXXXX";
  const int stderr_fd = mkstemp(stderr_template);
  if (stderr_fd < 0) fail("mkstemp failed");
  ::close(stderr_fd);
  const std::string stderr_path = stderr_template;

  std::printf("tdlib-stdio-bridge benchmark%s\n", config.quick ? " (quick: tiny sizes, one run, figures mean nothing)" : "");
  std::printf("machine:    %u cores, %s\n", std::thread::hardware_concurrency(), cpu_model().c_str());
  std::printf("libtdjson:  %s\n", library_of(reinterpret_cast<const void *>(td_send)).c_str());
  std::printf("bridge:     %s\n", config.bridge.c_str());
#ifdef BENCH_BUILD_NOTE
  std::printf("note:       %s\n", BENCH_BUILD_NOTE);
#endif
  std::printf("runs:       %d of each, alternating in-process, bridge, cat (the order turned each run); medians\n\n",
              config.runs);
  std::fflush(stdout);

  const subject bridge{"bridge", config.bridge, {}, "__close__\n", stderr_path};
  const subject cat{"cat", "cat", {}, "", stderr_path};
  const in_process_subject anchor{self_path(), config.tdjson, config.big_size, stderr_path};
  std::vector<row> rows;
  std::vector<std::string> notes;

  // Runs one of each per run, the order turned each time.
  auto alternate = [&](const std::vector<std::function<void()>> &parts) {
    for (int run = 0; run < config.runs; ++run)
      for (std::size_t k = 0; k < parts.size(); ++k) parts[(k + static_cast<std::size_t>(run)) % parts.size()]();
  };

  auto throughput = [&](const std::string &label, const std::string &workload, std::size_t count, const char *unit) {
    const requests r = workload_requests(workload, count, config.big_size);
    const double units = static_cast<double>(std::string_view(unit) == "MiB/s" ? r.stream.size() : r.count());
    std::vector<double> a, a2, b, c;
    long rss = 0;
    alternate({[&] { a.push_back(in_process_run(anchor, "throughput", workload, count, 1)[0]); },
               [&] { a2.push_back(in_process_run(anchor, "throughput-thread", workload, count, 1)[0]); },
               [&] {
                 const run_figures f = piped_throughput(bridge, r);
                 b.push_back(f.seconds);
                 rss = std::max(rss, f.max_rss_kib);
               },
               [&] { c.push_back(piped_throughput(cat, r).seconds); }});
    const double ta = median(a), tb = median(b), tc = median(c);
    const double ratio = ta / tb;
    rows.push_back({label, rate_text(units / ta, unit), rate_text(units / tb, unit), rate_text(units / tc, unit),
                    format("%.2f", ratio), format("%.2f", tc / tb),
                    std::string(">= 0.90 x in-process: ") + (ratio >= 0.9 ? "met" : "NOT met")});
    notes.push_back(label + ": bridge peak resident memory " + mib(rss));
    notes.push_back(label + ": in-process with a sending thread of its own " + rate_text(units / median(a2), unit) +
                    ", bridge/that " + format("%.2f", median(a2) / tb));
    std::fflush(stdout);
  };

  if (config.wanted("small"))
    throughput(std::to_string(config.small_count) + " small requests", "small", config.small_count, "req/s");

  if (config.wanted("big"))
    throughput(std::to_string(config.big_count) + " requests of 2 MiB", "big", config.big_count, "MiB/s");

  if (config.wanted("latency")) {
    const requests r = workload_requests("latency", config.latency_count, config.big_size);
    std::vector<double> a50, a99, b50, b99, c50, c99;
    auto piped = [&](const subject &s, std::vector<double> &p50, std::vector<double> &p99) {
      const auto t = piped_round_trips(s, r);
      p50.push_back(percentile(t, 0.50));
      p99.push_back(percentile(t, 0.99));
    };
    alternate({[&] {
                 const auto t = in_process_run(anchor, "round-trips", "latency", config.latency_count, 2);
                 a50.push_back(t[0]);
                 a99.push_back(t[1]);
               },
               [&] { piped(bridge, b50, b99); }, [&] { piped(cat, c50, c99); }});
    auto us = [](double s) { return format("%.1f us", s * 1e6); };
    const double p50a = median(a50), p50b = median(b50), p50c = median(c50);
    const double p99a = median(a99), p99b = median(b99), p99c = median(c99);
    const std::string count = std::to_string(config.latency_count);
    rows.push_back({"round trip p50 (" + count + ", one at a time)", us(p50a), us(p50b), us(p50c),
                    format("%+.1f us", (p50b - p50a) * 1e6), format("%+.1f us", (p50b - p50c) * 1e6),
                    "<= in-process + cat = " + us(p50a + p50c) + ": " + (p50b <= p50a + p50c ? "met" : "NOT met")});
    rows.push_back({"round trip p99 (" + count + ", one at a time)", us(p99a), us(p99b), us(p99c),
                    format("%+.1f us", (p99b - p99a) * 1e6), format("%+.1f us", (p99b - p99c) * 1e6), ""});
  }

  if (config.wanted("long")) {
    if (config.standin_bridge.empty()) {
      notes.push_back("over-long line: skipped, no stand-in bridge (built only with BRIDGE_BUILD_TESTS=ON)");
    } else {
      const subject standin{"bridge (stand-in)", config.standin_bridge, {"TDSTANDIN_ECHO=1"}, "__close__\n",
                            stderr_path};
      const mapped_bytes long_line(config.long_size);
      std::memset(long_line.data(), 'x', long_line.size());
      std::vector<double> b, c;
      long rss = 0;
      alternate({[&] {
                   const run_figures f = piped_long_line(standin, long_line, false);
                   b.push_back(f.seconds);
                   rss = std::max(rss, f.max_rss_kib);
                 },
                 [&] { c.push_back(piped_long_line(cat, long_line, true).seconds); }});
      const double tb = median(b), tc = median(c);
      const double bytes = static_cast<double>(long_line.size());
      const double ratio = tc / tb;
      const bool met = ratio >= 0.5 && rss < 64 * 1024;
      rows.push_back({"one " + std::to_string(config.long_size >> 20) + " MiB line, then a short one", "-",
                      rate_text(bytes / tb, "MiB/s") + ", peak " + mib(rss), rate_text(bytes / tc, "MiB/s"), "-",
                      format("%.2f", ratio),
                      std::string(">= 0.50 x cat, peak < 64 MiB: ") + (met ? "met" : "NOT met")});
      notes.push_back(
          "over-long line: rate = the line's bytes / the time from its first byte written to the short line's answer "
          "read; the bridge (against the stand-in TDLib, which echoes requests) consumes the line and drops it, cat "
          "moves it through both pipes and back to this program; peak = the bridge's peak resident memory (wait4)");
    }
  }

  std::printf("\n");
  print_table(rows);
  std::printf("\n");
  for (const std::string &n : notes) std::printf("- %s\n", n.c_str());
  std::printf(
      "- throughput: requests (or request bytes) / the time from the first request written (or handed to td_send) "
      "to the last answer read; one warm-up round trip before, the close after, both left out\n"
      "- round trips: one request at a time, written and read back on one thread; p50 and p99 of each run, medians "
      "of the runs\n");
  std::remove(stderr_path.c_str());
  return 0;
}
