// Driving the bridge built against the stand-in TDLib: its scripts, and the
// record of the calls it got.
#pragma once

#include "process.hpp"
#include "standin_format.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace harness {

// One call the stand-in recorded.
struct call {
  long seq = 0;
  long micros = 0;     // since the stand-in was loaded
  int thread = 0;      // 0 is the first thread that called, the main thread
  std::string what;    // execute, create, send, receive or violation
  int client_id = 0;   // create, send
  double timeout = 0;  // receive
  long duration_us = 0;  // receive
  bool has_text = false;  // receive: false when it returned null
  std::size_t length = 0;
  std::string hash;
  std::string text;    // unescaped; empty with `truncated` when not logged
  bool truncated = false;
};

using tdstandin::hash_of;  // the hash the record gives a text

// A stand-in session: a directory for its log and scripts, and the
// environment that points the stand-in at them.
class standin {
 public:
  standin();

  // Lines of the script before / after the close request (see the
  // stand-in's directives), and answering every request with its own text.
  standin &script(const std::vector<std::string> &directives);
  standin &close_script(const std::vector<std::string> &directives);
  standin &echo(bool on = true);
  standin &env(const std::string &name_value);

  options opts() const { return opts_; }
  options &mutable_opts() { return opts_; }

  // Every call recorded so far, and those of one kind.
  std::vector<call> calls() const;
  std::vector<call> calls(std::string_view what) const;
  // The texts of the requests td_send got, in order, the close request included.
  std::vector<std::string> sent() const;

  const temp_dir &dir() const { return dir_; }

 private:
  temp_dir dir_;
  options opts_;
};

// Directive for a text handed out at once.
std::string text_directive(std::string_view text);

}  // namespace harness
