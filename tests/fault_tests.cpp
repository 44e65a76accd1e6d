// Faults around the bridge: standard streams that fail, would block or stall,
// a parent that goes away, a thread that cannot start, memory that runs out.
// Each is driven through the pipes, mostly against the stand-in TDLib, whose
// record shows what reached td_send.
#include "checks.hpp"
#include "standin.hpp"

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace harness;

namespace {

// Generous bounds: under the wrapper (valgrind) everything is many times
// slower.
std::chrono::milliseconds patience() { return wrapped() ? 180s : 20s; }

// Polls `done` until it holds; false when the time runs out first.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = patience()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool contains(const std::vector<std::string> &texts, const std::string &text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::vector<std::string> with_close(std::vector<std::string> lines) {
  lines.push_back(close_request);
  return lines;
}

// Loads `libraries` (separated by colons) into the bridge ahead of
// everything else.
void preload(options &opts, const std::string &libraries) {
  opts.env.push_back("LD_PRELOAD=" + libraries);
  // A sanitizer runtime wants to come first, and works as well behind a
  // library that does not allocate.
  const char *asan = std::getenv("ASAN_OPTIONS");
  opts.env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                     "verify_asan_link_order=0");
}

}  // namespace

// A non-blocking standard input with nothing waiting is at its end, and
// what was read of the current line is still handled.
TEST(NonBlockingInput, NothingWaitingEndsTheInput) {
  struct input_case {
    std::string name, input;
    std::vector<std::string> lines;  // what reaches td_send before the close request
  };
  const std::string request = R"({"@type":"getOption","name":"version"})";
  const std::vector<input_case> cases{
      {"nothing", "", {}},
      {"a partial line", "abc", {"abc"}},
      {"a whole line", request + "\n", {request}},
      {"a line and a partial one", "one\ntwo", {"one", "two"}},
      {"the close line, partial", "one\n__close__", {"one"}},
  };
  for (const input_case &c : cases) {
    SCOPED_TRACE(c.name);
    standin s;
    options opts = s.opts();
    opts.nonblocking_stdin = true;
    // The bridge starts once the bytes are all there: its first read finds
    // them, its next one finds nothing.
    if (!c.input.empty()) preload(opts, FAULT_AWAIT_STDIN);
    process bridge(BRIDGE_STANDIN, opts);
    ASSERT_TRUE(bridge.write(c.input));
    // Standard input stays open: only the read that would block ends it.
    expect_orderly_exit(bridge.wait(patience()));
    EXPECT_EQ(bridge.read_all(), "");
    EXPECT_EQ(s.sent(), with_close(c.lines));
  }
}

// Once the answer to `trigger` cannot be written, the relay ends and the
// close request goes out, but the lines that follow still reach td_send
// until standard input ends, and only then does the bridge exit, with 0.
void expect_input_outlives_output(process &bridge, const standin &s, std::vector<std::string> sent,
                                  const std::string &trigger) {
  ASSERT_TRUE(bridge.write(trigger + "\n"));
  ASSERT_TRUE(eventually([&] { return contains(s.sent(), close_request); })) << "no close request";
  sent.push_back(trigger);
  sent.push_back(close_request);
  for (const std::string line : {"later one", R"({"@type":"getOption","name":"version"})", "__close__ "}) {
    ASSERT_TRUE(bridge.write(line + "\n"));
    sent.push_back(line);
    ASSERT_TRUE(eventually([&] { return s.sent().size() == sent.size(); })) << "not sent: " << line;
  }
  // The drain is over by now (the stand-in hands out the closed state right
  // after the echoes), but the bridge waits for the end of its input.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(bridge.running());
  bridge.close_stdin();
  expect_orderly_exit(bridge.wait(patience()));
  EXPECT_EQ(s.sent(), sent);
}

TEST(FailedOutput, FullDeviceEndsTheRelayButNotTheInput) {
  standin s;
  s.echo();
  options opts = s.opts();
  opts.stdout_path = "/dev/full";
  process bridge(BRIDGE_STANDIN, opts);
  expect_input_outlives_output(bridge, s, {}, "first");
}

TEST(FailedOutput, ClosedPipeWithSigpipeIgnoredEndsTheRelayButNotTheInput) {
  standin s;
  s.echo();
  options opts = s.opts();
  opts.ignore_sigpipe = true;
  process bridge(BRIDGE_STANDIN, opts);
  ASSERT_TRUE(bridge.write("first\n"));
  ASSERT_EQ(bridge.read_line(patience()), "first");
  bridge.close_stdout();
  expect_input_outlives_output(bridge, s, {"first"}, "second");
}

TEST(FailedOutput, ClosedPipeWithSigpipeAtItsDefaultKillsTheBridge) {
  standin s;
  s.echo();
  process bridge(BRIDGE_STANDIN, s.opts());
  ASSERT_TRUE(bridge.write("first\n"));
  ASSERT_EQ(bridge.read_line(patience()), "first");
  bridge.close_stdout();
  ASSERT_TRUE(bridge.write("second\n"));
  const exit_status st = bridge.wait(patience());
  EXPECT_EQ(st.signal, SIGPIPE);
  // The write of the answer ended it: no close request went out.
  const std::vector<std::string> sent{"first", "second"};
  EXPECT_EQ(s.sent(), sent);
}

// A parent that stops reading the answers also stops its requests: once an
// answer is held up in a full pipe, no further line is taken, however many
// wait on standard input; once the parent reads again, every answer comes,
// in order, once.
TEST(StalledOutput, NoLineIsTakenWhileAnAnswerIsHeldUp) {
  standin s;
  // The record keeps the hashes of the long lines, not their texts.
  s.echo().env("TDSTANDIN_LOG_MAX=64");
  process bridge(BRIDGE_STANDIN, s.opts());
  constexpr int count = 128;
  const auto line = [](int i) {
    std::string text = "line " + std::to_string(i) + " ";
    text.resize(65536, 'x');  // an answer as large as a pipe's buffer
    return text;
  };
  const auto sends = [&] { return s.calls("send").size(); };

  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < count && bridge.write(line(i) + "\n"); ++i) ++written;
  });
  // Until the bridge has stopped taking lines.
  const auto settle = wrapped() ? 3s : 500ms;
  std::size_t taken = 0;
  ASSERT_TRUE(eventually([&] {
    std::this_thread::sleep_for(settle);
    const std::size_t now = sends();
    const bool settled = now > 0 && now == taken;
    taken = now;
    return settled;
  }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sends(), taken) << "lines taken while an answer was held up";
  // How many lines went to TDLib before the first answer was held up is up
  // to the threads' scheduling; but the input pipe is full, and the writer
  // held up with lines still to offer.
  EXPECT_LT(taken, static_cast<std::size_t>(count));
  EXPECT_LT(written.load(), count);

  for (int i = 0; i < count; ++i) {
    const std::optional<std::string> answer = bridge.read_line(patience());
    ASSERT_TRUE(answer) << "no answer " << i;
    ASSERT_TRUE(*answer == line(i)) << "answer " << i << " begins: " << answer->substr(0, 16);
  }
  writer.join();
  EXPECT_EQ(written.load(), count);
  bridge.close_stdin();
  EXPECT_EQ(bridge.read_all(), "") << "answers beyond the requests";
  expect_orderly_exit(bridge.wait(patience()));
  std::vector<std::string> hashes;
  for (const call &c : s.calls("send")) hashes.push_back(c.hash);
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) expected.push_back(hash_of(line(i)));
  expected.push_back(hash_of(close_request));
  EXPECT_EQ(hashes, expected);
}

// Without its reader thread the bridge cannot run: it ends at once, by
// std::terminate, before it sends or writes anything.
TEST(ReaderThread, FailureToStartItEndsTheBridgeAbnormally) {
  standin s;
  s.echo();
  options opts = s.opts();
  preload(opts, FAULT_NO_THREADS);
  process bridge(BRIDGE_STANDIN, opts);
  bridge.write("first\n");  // may find the bridge gone
  const exit_status st = bridge.wait(patience());
  EXPECT_EQ(st.signal, SIGABRT);
  EXPECT_EQ(bridge.read_all(), "");
  EXPECT_TRUE(contains(bridge.read_stderr(), "std::system_error")) << bridge.read_stderr();
  EXPECT_TRUE(s.calls("send").empty());
  for (const call &c : s.calls()) EXPECT_TRUE(c.what == "execute" || c.what == "create") << c.what;
}

namespace {

// The peak of the address space of a process, from the kernel's account.
long peak_address_space(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmPeak:", 0) == 0) return std::stol(line.substr(7)) * 1024;  // given in kB
  }
  return 0;
}

}  // namespace

// Memory running out while a line is read stops the reader as the end of
// input does: the lines before went out, nothing of this one nor of what
// follows it, and the close is orderly.
TEST(ReaderThread, MemoryRunningOutEndsTheInput) {
  if (wrapped()) GTEST_SKIP() << "the wrapper needs more address space than the bridge";
  if (BRIDGE_SANITIZED) GTEST_SKIP() << "sanitizers reserve more address space than any limit allows";
  const std::vector<std::string> short_lines{"short one", "short two"};

  // What the bridge takes to start and relay short lines, measured with one
  // malloc arena: without a limit, the reader thread's first allocation
  // reserves an arena of its own, 64 MiB at once. Under the limit below that
  // reservation fails, and the thread allocates as the main thread does.
  long needed = 0;
  {
    standin s;
    s.env("MALLOC_ARENA_MAX=1");
    process bridge(BRIDGE_STANDIN, s.opts());
    for (const std::string &line : short_lines) ASSERT_TRUE(bridge.write(line + "\n"));
    ASSERT_TRUE(eventually([&] { return s.sent().size() == short_lines.size(); }));
    needed = peak_address_space(bridge.pid());
    bridge.close_stdin();
    expect_orderly_exit(bridge.wait(patience()));
  }
  ASSERT_GT(needed, 0);

  // 1 MiB more: enough for short lines, not for a line of the largest size
  // the bridge sends, whose buffer doubles on its way there.
  standin s;
  options opts = s.opts();
  opts.address_space_limit = needed + (1L << 20);
  process bridge(BRIDGE_STANDIN, opts);
  std::thread writer([&] {
    std::string input;
    for (const std::string &line : short_lines) input += line + "\n";
    input += std::string(2097152, 'x') + "\nafter\n";
    bridge.write(input);  // breaks off when the bridge has gone
    bridge.close_stdin();
  });
  const exit_status st = bridge.wait(patience());
  writer.join();
  expect_orderly_exit(st);
  EXPECT_EQ(bridge.read_all(), "");
  EXPECT_EQ(s.sent(), with_close(short_lines));
}

// The real TDLib, with a database: when the parent dies, both pipes close
// at once; the bridge closes the client in order and exits soon after, and
// the database opens again.
namespace {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(ParentDeath, ClosesTheClientInOrderAndTheDatabaseOpensAgain) {
  temp_dir dir;
  const std::string database = dir.file("db");
  for (const std::string round : {"first", "second"}) {
    SCOPED_TRACE(round + " bridge");
    const std::string trace = dir.file("trace-" + round);
    options opts;
    preload(opts, FAULT_TRACE_TDJSON);
    opts.env.push_back("FAULT_TRACE=" + trace);
    process bridge(BRIDGE, opts);
    ASSERT_TRUE(bridge.write(tdlib_parameters("p", database) + "\n"));
    bool waits_for_phone = false, parameters_taken = false;
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + patience();
    while (!(waits_for_phone && parameters_taken) && std::chrono::steady_clock::now() < deadline) {
      const std::optional<std::string> line = bridge.read_line(1s);
      if (!line) continue;
      seen += *line + "\n";
      waits_for_phone |= contains(*line, R"("authorization_state":{"@type":"authorizationStateWaitPhoneNumber")");
      parameters_taken |= line->starts_with(R"({"@type":"ok","@extra":"p")");
    }
    ASSERT_TRUE(waits_for_phone && parameters_taken) << seen;
    // Let the updates that follow pass, so that none is written to the
    // closed pipe (which would end the bridge by SIGPIPE).
    while (bridge.read_line(wrapped() ? 5s : 1s)) {
    }

    const auto start = std::chrono::steady_clock::now();
    bridge.close_stdout();
    bridge.close_stdin();
    const exit_status st = bridge.wait(patience());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    expect_orderly_exit(st);
    // A close that missed TDLib's closed state would drain for 5 s.
    if (!wrapped()) EXPECT_LT(took.count(), 2.0);

    // The close request went out after the parent's request, and the drain
    // stopped at TDLib's report of the closed state.
    const std::vector<std::string> calls = lines_of(read_file(trace));
    const auto close = std::find(calls.begin(), calls.end(), "send " + close_request);
    ASSERT_NE(close, calls.end()) << read_file(trace);
    const auto is_send = [](const std::string &c) { return c.starts_with("send "); };
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), is_send), 2);
    EXPECT_TRUE(std::find_if(calls.begin(), close, is_send)->starts_with(R"(send {"@type":"setTdlibParameters")"));
    EXPECT_TRUE(std::none_of(close + 1, calls.end(), is_send));
    EXPECT_LE(calls.end() - close - 1, 25);
    ASSERT_NE(close + 1, calls.end());
    EXPECT_TRUE(contains(calls.back(), "authorizationStateClosed")) << calls.back();
  }
}
