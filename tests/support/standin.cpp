#include "standin.hpp"

#include <sstream>
#include <stdexcept>

namespace harness {
namespace {

// Writes the directives, one a line, to the file `name` in `dir`; returns
// its path.
std::string write_script(const temp_dir &dir, const std::string &name, const std::vector<std::string> &directives) {
  std::string contents;
  for (const std::string &d : directives) contents += d + "\n";
  write_file(dir.file(name), contents);
  return dir.file(name);
}

}  // namespace

std::string text_directive(std::string_view text) { return "text " + ::tdstandin::escape(text); }

standin::standin() { opts_.env.push_back("TDSTANDIN_LOG=" + dir_.file("calls.log")); }

standin &standin::script(const std::vector<std::string> &directives) {
  return env("TDSTANDIN_SCRIPT=" + write_script(dir_, "script", directives));
}

standin &standin::close_script(const std::vector<std::string> &directives) {
  // An empty list is passed as the word "none" instead of the path of an empty file.
  if (directives.empty()) return env("TDSTANDIN_CLOSE_SCRIPT=none");
  return env("TDSTANDIN_CLOSE_SCRIPT=" + write_script(dir_, "close-script", directives));
}

standin &standin::echo(bool on) { return env(std::string("TDSTANDIN_ECHO=") + (on ? "1" : "0")); }

standin &standin::env(const std::string &name_value) {
  opts_.env.push_back(name_value);
  return *this;
}

std::vector<call> standin::calls() const {
  std::vector<call> out;
  std::istringstream log(read_file(dir_.file("calls.log")));
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    call c;
    // A record is one line of blank-separated fields: "5 900 0 create 1" gives seq 5, micros 900,
    // thread 0 and client_id 1.
    fields >> c.seq >> c.micros >> c.thread >> c.what;
    auto text_fields = [&] {
      std::string text;
      fields >> c.length >> c.hash >> text;
      // A lone "*" marks a text that was not logged; length and hash are still filled in.
      c.truncated = text == "*";
      c.text = c.truncated ? "" : ::tdstandin::unescape(text);
    };
    if (c.what == "execute") {
      text_fields();
    } else if (c.what == "create") {
      fields >> c.client_id;
    } else if (c.what == "send") {
      fields >> c.client_id;
      text_fields();
    } else if (c.what == "receive") {
      std::string result;
      fields >> c.timeout >> c.duration_us >> result;
      c.has_text = result == "text";
      if (c.has_text) text_fields();
    } else if (c.what == "violation") {
      fields >> c.text;
    } else {
      throw std::runtime_error("unknown stand-in record: " + line);
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<call> standin::calls(std::string_view what) const {
  std::vector<call> out;
  for (call &c : calls())
    if (c.what == what) out.push_back(std::move(c));
  return out;
}

// A text that was not logged appears here as an empty string, so positions still match the calls.
std::vector<std::string> standin::sent() const {
  std::vector<std::string> out;
  for (const call &c : calls("send")) out.push_back(c.text);
  return out;
}

}  // namespace harness
