// A scriptable stand-in for libtdjson's JSON interface. It records every call
// and answers td_receive from scripts, so that tests can check counts, order
// and timing exactly. Set up through the environment:
//
//   TDSTANDIN_LOG           file that gets one record per call (appended)
//   TDSTANDIN_LOG_MAX       longest text written out in full (default 65536)
//   TDSTANDIN_SCRIPT        what td_receive hands out before the close request
//   TDSTANDIN_CLOSE_SCRIPT  what it hands out after it (default: the closed
//                           state once); "none" for nothing at all
//   TDSTANDIN_ECHO=1        every request other than the close request is
//                           answered with its own text, ahead of the script
//   TDSTANDIN_CLIENT_ID     what td_create_client_id returns (default 1)
//
// A script has one directive a line, used by one td_receive each:
//   text ESCAPED        hand out the text at once
//   after MS ESCAPED    hand out the text after MS milliseconds
//   null                return null at once
//   wait                wait out the time-out, then return null
// Once a script is used up, td_receive waits for an echo until its time-out.
//
// A record is one line of fields separated by single spaces:
//   SEQ MICROSECONDS THREAD execute LENGTH HASH TEXT
//   SEQ MICROSECONDS THREAD create CLIENT_ID
//   SEQ MICROSECONDS THREAD send CLIENT_ID LENGTH HASH TEXT
//   SEQ MICROSECONDS THREAD receive TIMEOUT DURATION_US null
//   SEQ MICROSECONDS THREAD receive TIMEOUT DURATION_US text LENGTH HASH TEXT
//   SEQ MICROSECONDS THREAD violation WHAT
// THREAD numbers the calling threads in the order of their first call. HASH is
// the 64-bit FNV-1a hash of the text in hex; TEXT is escaped as in scripts
// (bytes 0x21-0x7e but the backslash as they are, any other byte as \xHH), or
// "*" when the text is longer than TDSTANDIN_LOG_MAX.

#include "standin_format.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using tdstandin::escape;
using tdstandin::hash_of;

const char *const closed_update =
    R"({"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationStateClosed"},"@client_id":1})";

struct directive {
  enum kind { text, after, null, wait } what;
  int milliseconds = 0;
  std::string body;
};

std::deque<directive> read_script(const char *path, const char *fallback) {
  std::deque<directive> script;
  std::string contents;
  if (path != nullptr && std::string(path) == "none") return script;
  if (path != nullptr) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "standin: cannot read script %s\n", path);
      std::abort();
    }
    contents.assign(std::istreambuf_iterator<char>(file), {});
  } else if (fallback != nullptr) {
    contents = fallback;
  }
  std::size_t start = 0;
  while (start < contents.size()) {
    std::size_t stop = contents.find('\n', start);
    if (stop == std::string::npos) stop = contents.size();
    const std::string line = contents.substr(start, stop - start);
    start = stop + 1;
    if (line.empty()) continue;
    directive d{};
    if (line == "null") {
      d.what = directive::null;
    } else if (line == "wait") {
      d.what = directive::wait;
    } else if (line.rfind("text ", 0) == 0) {
      d.what = directive::text;
      d.body = tdstandin::unescape(line.substr(5));
    } else if (line.rfind("after ", 0) == 0) {
      const std::size_t space = line.find(' ', 6);
      d.what = directive::after;
      d.milliseconds = std::stoi(line.substr(6, space - 6));
      d.body = tdstandin::unescape(line.substr(space + 1));
    } else {
      std::fprintf(stderr, "standin: bad script line: %s\n", line.c_str());
      std::abort();
    }
    script.push_back(std::move(d));
  }
  return script;
}

struct standin_state {
  std::mutex mutex;  // guards everything below and the log
  std::condition_variable echoed;
  std::FILE *log = nullptr;
  std::size_t log_max = 65536;
  bool echo = false;
  int client_id = 1;
  long seq = 0;
  clock_type::time_point start = clock_type::now();
  std::vector<std::thread::id> threads;
  std::deque<directive> script, close_script;
  bool closing = false;
  std::deque<std::string> answers;
  std::string handed_out;  // the text td_receive returned last
  std::string executed;
  std::atomic<int> receiving{0};

  standin_state() {
    if (const char *path = std::getenv("TDSTANDIN_LOG")) {
      log = std::fopen(path, "a");
      if (log == nullptr) {
        std::fprintf(stderr, "standin: cannot open log %s\n", path);
        std::abort();
      }
    }
    if (const char *max = std::getenv("TDSTANDIN_LOG_MAX")) log_max = std::stoul(max);
    if (const char *value = std::getenv("TDSTANDIN_ECHO")) echo = std::string(value) == "1";
    if (const char *id = std::getenv("TDSTANDIN_CLIENT_ID")) client_id = std::stoi(id);
    script = read_script(std::getenv("TDSTANDIN_SCRIPT"), nullptr);
    close_script = read_script(std::getenv("TDSTANDIN_CLOSE_SCRIPT"), (std::string("text ") + escape(closed_update)).c_str());
  }

  // Writes one record; the caller holds the mutex.
  void record(const std::string &fields) {
    if (log == nullptr) return;
    const auto id = std::this_thread::get_id();
    std::size_t thread = 0;
    while (thread < threads.size() && threads[thread] != id) ++thread;
    if (thread == threads.size()) threads.push_back(id);
    const long micros =
        std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start).count();
    std::fprintf(log, "%ld %ld %zu %s\n", seq++, micros, thread, fields.c_str());
    std::fflush(log);
  }

  std::string describe(const std::string &text) const {
    return std::to_string(text.size()) + " " + hash_of(text) + " " + (text.size() > log_max ? "*" : escape(text));
  }
};

standin_state &state() {
  static standin_state instance;
  return instance;
}

}  // namespace

extern "C" {

const char *td_execute(const char *request) {
  standin_state &s = state();
  std::lock_guard lock(s.mutex);
  s.record("execute " + s.describe(request));
  s.executed = R"({"@type":"ok"})";
  return s.executed.c_str();
}

int td_create_client_id() {
  standin_state &s = state();
  std::lock_guard lock(s.mutex);
  s.record("create " + std::to_string(s.client_id));
  return s.client_id;
}

void td_send(int client_id, const char *request) {
  standin_state &s = state();
  const std::string text(request);
  std::lock_guard lock(s.mutex);
  s.record("send " + std::to_string(client_id) + " " + s.describe(text));
  if (text == R"({"@type":"close"})") {
    s.closing = true;
  } else if (s.echo) {
    s.answers.push_back(text);
    s.echoed.notify_all();
  }
}

const char *td_receive(double timeout) {
  standin_state &s = state();
  const auto begin = clock_type::now();
  const auto deadline = begin + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(timeout));
  if (s.receiving.fetch_add(1) != 0) {
    std::lock_guard lock(s.mutex);
    s.record("violation concurrent-receive");
  }
  std::unique_lock lock(s.mutex);
  bool have_text = false;
  for (;;) {
    if (!s.answers.empty()) {
      s.handed_out = std::move(s.answers.front());
      s.answers.pop_front();
      have_text = true;
      break;
    }
    std::deque<directive> &script = s.closing ? s.close_script : s.script;
    if (!script.empty()) {
      const directive d = std::move(script.front());
      script.pop_front();
      if (d.what == directive::null) break;
      if (d.what == directive::wait) {
        lock.unlock();
        std::this_thread::sleep_until(deadline);
        lock.lock();
        break;
      }
      if (d.what == directive::after) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(d.milliseconds));
        lock.lock();
      }
      s.handed_out = d.body;
      have_text = true;
      break;
    }
    if (s.echoed.wait_until(lock, deadline) == std::cv_status::timeout && s.answers.empty()) break;
  }
  const long duration = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - begin).count();
  char head[64];
  std::snprintf(head, sizeof head, "receive %g %ld ", timeout, duration);
  s.record(head + (have_text ? "text " + s.describe(s.handed_out) : std::string("null")));
  s.receiving.fetch_sub(1);
  return have_text ? s.handed_out.c_str() : nullptr;
}

}  // extern "C"
