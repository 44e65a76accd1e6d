// The bridge against the stand-in TDLib: what reaches td_send, what
// td_receive's texts become on standard output, and the close with its
// drain. Every run's record of calls is also checked for the order that
// every run keeps (see check_record).
#include "checks.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace harness;
using namespace std::string_literals;

namespace {

constexpr int client_id = 7;  // not TDLib's usual 1: the bridge must use what it got
const std::string verbosity_request = R"({"@type":"setLogVerbosityLevel","new_verbosity_level":2})";
const std::string closed_update =
    R"({"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationStateClosed"},"@client_id":7})";

// A stand-in session whose td_create_client_id returns `client_id`.
struct session : standin {
  session() { env("TDSTANDIN_CLIENT_ID=" + std::to_string(client_id)); }
};

// A readable name for a text in failure messages: short texts escaped, long
// ones by their length and hash.
std::string describe(std::size_t length, const std::string &hash, const std::string &text, bool truncated) {
  if (length <= 80 && !truncated) return "\"" + tdstandin::escape(text) + "\"";
  return std::to_string(length) + " bytes #" + hash;
}
std::string describe(const std::string &text) { return describe(text.size(), hash_of(text), text, false); }
std::string describe(const call &c) { return describe(c.length, c.hash, c.text, c.truncated); }

std::vector<std::string> describe_all(const std::vector<std::string> &texts) {
  std::vector<std::string> out;
  for (const std::string &t : texts) out.push_back(describe(t));
  return out;
}

// What one run's record shows beyond its checks.
struct record {
  std::vector<call> calls;
  std::size_t close_index = 0;  // the bridge's close request among `calls`
  std::vector<call> line_sends;  // every send before the close request, in order
  int receives_after_close = 0;
};

// Checks what every run keeps: td_execute with the verbosity request first,
// then td_create_client_id, both from the main thread (thread 0); every
// td_receive from the main thread with the time-out 0.2, never two at once;
// every td_send with the id td_create_client_id returned; the lines sent by
// one other thread; the close request sent once, by the main thread, after
// every line.
record check_record(const standin &s) {
  record r;
  r.calls = s.calls();
  const std::vector<call> &calls = r.calls;
  EXPECT_GE(calls.size(), 3u);
  if (calls.size() < 3) return r;
  EXPECT_EQ(calls[0].what, "execute");
  EXPECT_EQ(calls[0].thread, 0);
  EXPECT_EQ(calls[0].text, verbosity_request);
  EXPECT_EQ(calls[1].what, "create");
  EXPECT_EQ(calls[1].thread, 0);
  EXPECT_EQ(calls[1].client_id, client_id);
  std::optional<int> reader_thread;
  bool closed = false;
  for (std::size_t i = 2; i < calls.size(); ++i) {
    const call &c = calls[i];
    SCOPED_TRACE("call " + std::to_string(c.seq) + ": " + c.what);
    EXPECT_NE(c.what, "violation") << c.text;
    EXPECT_NE(c.what, "execute");
    EXPECT_NE(c.what, "create");
    if (c.what == "receive") {
      EXPECT_EQ(c.thread, 0);
      EXPECT_EQ(c.timeout, 0.2);
      if (closed) ++r.receives_after_close;
    } else if (c.what == "send") {
      EXPECT_EQ(c.client_id, client_id);
      EXPECT_FALSE(closed) << "a send after the close request: " << describe(c);
      if (c.thread == 0) {
        EXPECT_EQ(c.text, close_request);
        closed = true;
        r.close_index = i;
      } else {
        if (!reader_thread) reader_thread = c.thread;
        EXPECT_EQ(c.thread, *reader_thread) << "lines sent from two threads";
        r.line_sends.push_back(c);
      }
    }
  }
  EXPECT_TRUE(closed) << "no close request";
  return r;
}

std::vector<std::string> described(const std::vector<call> &calls) {
  std::vector<std::string> out;
  for (const call &c : calls) out.push_back(describe(c));
  return out;
}

// Input bytes described in pieces, so that the tables hold no megabytes:
// each piece is `text` repeated `times` times.
struct piece {
  std::string text;
  std::size_t times = 1;
};
using pieces = std::vector<piece>;

std::string join(const pieces &parts) {
  std::string out;
  for (const piece &p : parts)
    for (std::size_t i = 0; i < p.times; ++i) out += p.text;
  return out;
}

std::vector<std::string> directives(std::initializer_list<std::string> texts) {
  std::vector<std::string> out;
  for (const std::string &t : texts) out.push_back(text_directive(t));
  return out;
}

std::vector<std::string> repeated(const std::string &directive, int times) {
  return std::vector<std::string>(static_cast<std::size_t>(times), directive);
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---------------------------------------------------------------------------
// Standard output

// Every text td_receive hands out while the relay runs reaches standard
// output byte for byte, up to its first NUL byte, followed by one newline,
// and nothing else: nothing before the first, nothing of what the drain
// receives.
TEST(Output, EachTextByteForByteThenOneNewline) {
  std::string every_byte;  // every byte value but NUL and the newline, over and over
  for (int i = 0; every_byte.size() < 300000; ++i) {
    const char c = static_cast<char>(i % 255 + 1);
    if (c != '\n') every_byte += c;
  }
  struct row {
    std::string handed_out, written;
  };
  const std::vector<row> rows = {
      {R"({"@type":"updateOption","name":"version","value":{"@type":"optionValueString","value":"1.8"}})",
       R"({"@type":"updateOption","name":"version","value":{"@type":"optionValueString","value":"1.8"}})"},
      {"carriage\rreturn\r", "carriage\rreturn\r"},
      {"\ttabs\tand blanks  ", "\ttabs\tand blanks  "},
      {"high \xc3\xa9\xe2\x82\xac\xff\x80\xfe bytes", "high \xc3\xa9\xe2\x82\xac\xff\x80\xfe bytes"},
      {R"(quotes " ' ` and \ backslashes \\ \n \u0000)", R"(quotes " ' ` and \ backslashes \\ \n \u0000)"},
      {"", ""},
      {"cut at\0the NUL"s, "cut at"},
      {"\0all after a NUL"s, ""},
      {"\x01\x02\x7f control bytes \x1b[0m", "\x01\x02\x7f control bytes \x1b[0m"},
      {every_byte, every_byte},
  };
  session s;
  std::vector<std::string> script;
  for (const row &r : rows) script.push_back(text_directive(r.handed_out));
  s.script(script);
  s.close_script(directives({"drained during the close", "{\"@type\":\"updateAuthorizationState\",\"authorization_state\":"
                                                         "{\"@type\":\"authorizationStateClosing\"}}",
                             closed_update}));
  process bridge(BRIDGE_STANDIN, s.opts());
  // Standard input stays open: each line must arrive as it is written.
  for (const row &r : rows) {
    const std::optional<std::string> line = bridge.read_line();
    ASSERT_TRUE(line) << "no line for " << describe(r.handed_out);
    EXPECT_EQ(describe(*line), describe(r.written));
  }
  bridge.close_stdin();
  EXPECT_EQ(describe(bridge.read_all()), describe(""));
  expect_orderly_exit(bridge.wait());
  const record rec = check_record(s);
  EXPECT_EQ(rec.receives_after_close, 3);
  EXPECT_TRUE(rec.line_sends.empty());
}

// ---------------------------------------------------------------------------
// Start-up and the relay

TEST(Relay, EchoesLinesInOrderWithTheClientIdItGot) {
  session s;
  s.echo();
  process bridge(BRIDGE_STANDIN, s.opts());
  bridge.write("one\n");
  EXPECT_EQ(bridge.read_line(), "one");
  bridge.write("two\nthree\n");
  EXPECT_EQ(bridge.read_line(), "two");
  EXPECT_EQ(bridge.read_line(), "three");
  bridge.close_stdin();
  EXPECT_EQ(bridge.read_all(), "");
  expect_orderly_exit(bridge.wait());
  EXPECT_EQ(s.sent(), (std::vector<std::string>{"one", "two", "three", close_request}));
  EXPECT_EQ(check_record(s).receives_after_close, 1);
}

// A parent that writes a batch and closes standard input at once: every line
// is sent, in order, the close request last; what reaches standard output is
// the echoes of the first lines, whole and in order (the rest the drain takes).
TEST(Relay, BatchThenEndOfInputSendsEveryLine) {
  std::vector<std::string> lines;
  std::string input;
  for (int i = 0; i < 2000; ++i) {
    lines.push_back(R"({"@type":"testSquareInt","x":)" + std::to_string(i) + R"(,"@extra":")" + std::string(i % 53, 'e') + "\"}");
    input += lines.back() + "\n";
  }
  session s;
  s.echo();
  const result r = run(BRIDGE_STANDIN, input, s.opts());
  expect_orderly_exit(r.status);
  std::vector<std::string> expected = lines;
  expected.push_back(close_request);
  EXPECT_EQ(s.sent(), expected);
  check_record(s);
  std::size_t at = 0, printed = 0;
  while (at < r.out.size()) {
    const std::size_t newline = r.out.find('\n', at);
    ASSERT_NE(newline, std::string::npos) << "output ends inside a line";
    ASSERT_LT(printed, lines.size());
    EXPECT_EQ(r.out.substr(at, newline - at), lines[printed]);
    ++printed;
    at = newline + 1;
  }
}

// The end of input while a receive waits: the text that receive returns is
// still written, and the loop then ends without another receive.
TEST(Relay, TextOfTheReceiveWaitingAtTheEndIsStillWritten) {
  session s;
  s.script({text_directive("ready"), "after 1000 " + tdstandin::escape("late text")});
  process bridge(BRIDGE_STANDIN, s.opts());
  ASSERT_EQ(bridge.read_line(), "ready");
  // The main thread is now in its next receive, which lasts a second; the
  // input ends well within it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bridge.write("a\nb\n");
  bridge.close_stdin();
  EXPECT_EQ(bridge.read_all(), "late text\n");
  expect_orderly_exit(bridge.wait());
  EXPECT_EQ(s.sent(), (std::vector<std::string>{"a", "b", close_request}));
  const record rec = check_record(s);
  ASSERT_EQ(rec.line_sends.size(), 2u);
  // The record: send a, send b (made while the receive waited), the receive
  // of the late text, and the close request right after it.
  ASSERT_GE(rec.close_index, 1u);
  const call &last_receive = rec.calls[rec.close_index - 1];
  EXPECT_EQ(last_receive.what, "receive");
  EXPECT_EQ(last_receive.text, "late text");
  EXPECT_LT(rec.line_sends[1].seq, last_receive.seq);
  EXPECT_EQ(rec.receives_after_close, 1);
}

// "__close__" ends the relay with standard input still open; what follows it
// is never sent, so its echo never comes.
TEST(Relay, CloseLineEndsWithInputStillOpen) {
  session s;
  s.echo();
  process bridge(BRIDGE_STANDIN, s.opts());
  bridge.write("one\n");
  ASSERT_EQ(bridge.read_line(), "one");
  bridge.write("__close__\ntwo\n");
  expect_orderly_exit(bridge.wait(std::chrono::seconds(20)));
  EXPECT_EQ(bridge.read_all(), "");
  EXPECT_EQ(s.sent(), (std::vector<std::string>{"one", close_request}));
  check_record(s);
}

// ---------------------------------------------------------------------------
// Lines: input bytes -> the requests td_send gets

struct line_case {
  std::string name;
  pieces input;
  std::vector<pieces> sent;  // before the close request
};

std::ostream &operator<<(std::ostream &os, const line_case &c) { return os << c.name; }

class Lines : public testing::TestWithParam<line_case> {};

TEST_P(Lines, AreSentAsTdlibGetsThem) {
  const line_case &c = GetParam();
  session s;
  const result r = run(BRIDGE_STANDIN, join(c.input), s.opts());
  expect_orderly_exit(r.status);
  EXPECT_EQ(r.out, "");
  if (!wrapped()) {
    EXPECT_EQ(r.err, "");  // a wrapper writes there itself
  }
  std::vector<std::string> expected;
  for (const pieces &p : c.sent) expected.push_back(join(p));
  const record rec = check_record(s);
  EXPECT_EQ(described(rec.line_sends), describe_all(expected));
  EXPECT_EQ(rec.receives_after_close, 1);
}

std::vector<std::string> many_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 3000; ++i) lines.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i * 7 % 211), '-'));
  return lines;
}

std::vector<line_case> line_cases() {
  const std::size_t L = line_limit;
  std::vector<line_case> cases = {
      {"CarriageReturnStays", {{"a\r\n"}, {"b\rc\n"}}, {{{"a\r"}}, {{"b\rc"}}}},
      {"BytesBeforeTheFirstNul", {{"ab\0cd\0e\n"s}, {"\0starts with NUL\n"s}}, {{{"ab"}}, {{""}}}},
      {"EmptyLinesAsEmptyTexts", {{"\n\n"}, {"x\n"}, {"\n"}}, {{{""}}, {{""}}, {{"x"}}, {{""}}}},
      {"ThreeLettersThenEnd", {{"abc\n"}}, {{{"abc"}}}},
      {"LastLineWithoutNewline", {{"one\ntwo"}}, {{{"one"}}, {{"two"}}}},
      {"LoneLineWithoutNewline", {{"abc"}}, {{{"abc"}}}},
      {"BlanksAndTabsKept", {{" \t{\"@type\":\"getMe\"} \t\n"}}, {{{" \t{\"@type\":\"getMe\"} \t"}}}},
      {"ExactLimitSent", {{"x", L}, {"\n"}, {"next\n"}}, {{{"x", L}}, {{"next"}}}},
      {"ExactLimitLastLineSent", {{"first\n"}, {"y", L}}, {{{"first"}}, {{"y", L}}}},
      {"OneOverDroppedNextSent", {{"x", L + 1}, {"\n"}, {"next\n"}}, {{{"next"}}}},
      {"LimitPlusCrLfDropped", {{"x", L}, {"\r\n"}, {"next\n"}}, {{{"next"}}}},
      {"OverLongLastLineDropped", {{"first\n"}, {"z", L + 1}}, {{{"first"}}}},
      {"FarOverLongDroppedNextSent", {{"w", 3 * L + 12345}, {"\nnext\n"}}, {{{"next"}}}},
      {"NulsCountTowardsTheLimit", {{"\0"s}, {"x", L}, {"\n"}, {"\0"s}, {"x", L - 1}, {"\n"}}, {{{""}}}},
      {"CarriageReturnsAloneMakeOneLine", {{"a\rb\rc\r"}}, {{{"a\rb\rc\r"}}}},
      {"CarriageReturnsAloneOverTheLimit", {{"r", L / 3}, {"\r"}, {"s", L / 3}, {"\r"}, {"t", L / 3}, {"\r\n"}, {"next\n"}},
       {{{"next"}}}},
      {"CloseLineEnds", {{"one\n__close__\ntwo\n"}}, {{{"one"}}}},
      {"CloseLineFirst", {{"__close__\nnever\n"}}, {}},
      {"CloseLineLastWithoutNewline", {{"one\n__close__"}}, {{{"one"}}}},
      {"CloseNearMisses",
       {{"__close__\r\n __close__\n__close__ \n__CLOSE__\n__close_\n__close__x\n__close__\0x\n"s}},
       {{{"__close__\r"}}, {{" __close__"}}, {{"__close__ "}}, {{"__CLOSE__"}}, {{"__close_"}}, {{"__close__x"}}, {{"__close__"}}}},
      {"EmptyInput", {}, {}},
  };
  line_case many{"ManyLinesAcrossReadChunks", {}, {}};
  for (const std::string &l : many_lines()) {
    many.input.push_back({l + "\n"});
    many.sent.push_back({{l}});
  }
  cases.push_back(many);
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Input, Lines, testing::ValuesIn(line_cases()),
                         [](const testing::TestParamInfo<line_case> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The close request and the drain

struct drain_case {
  std::string name;
  std::string input;
  std::vector<std::string> sent;  // the lines, before the close request
  std::optional<std::vector<std::string>> close_script;  // nothing: the closed state once; empty: none
  int receives_after_close;
  double min_seconds, max_seconds;  // the whole run
};

std::ostream &operator<<(std::ostream &os, const drain_case &c) { return os << c.name; }

class Drain : public testing::TestWithParam<drain_case> {};

TEST_P(Drain, StopsAtTheClosedStateOrAfter25Receives) {
  const drain_case &c = GetParam();
  session s;
  if (c.close_script) s.close_script(*c.close_script);
  const result r = run(BRIDGE_STANDIN, c.input, s.opts());
  expect_orderly_exit(r.status);
  if (!wrapped()) {
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(describe(r.out), describe(""));  // nothing the drain receives is written
  const record rec = check_record(s);
  EXPECT_EQ(described(rec.line_sends), describe_all(c.sent));
  EXPECT_EQ(rec.receives_after_close, c.receives_after_close);
  if (!wrapped()) {
    EXPECT_GE(r.status.seconds, c.min_seconds);
    EXPECT_LE(r.status.seconds, c.max_seconds);
  }
}

std::vector<drain_case> drain_cases() {
  const std::string other = R"({"@type":"updateConnectionState","state":{"@type":"connectionStateReady"}})";
  const std::string closing = R"({"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationStateClosing"}})";
  const std::string phrase = "authorizationStateClosed";
  const double quick = 3;  // well within the 5 s of 25 empty receives
  return {
      {"ClosedStateFirst", "", {}, std::nullopt, 1, 0, quick},
      {"ClosedStateAfterALine", "{\"@type\":\"getMe\"}\n", {R"({"@type":"getMe"})"}, std::nullopt, 1, 0, quick},
      {"NothingArrives", "", {}, std::vector<std::string>{}, 25, 4.5, 10},
      {"NothingArrivesAfterALine", "x\n", {"x"}, std::vector<std::string>{}, 25, 4.5, 10},
      {"OtherTextsKeepComing", "", {}, repeated(text_directive(other), 40), 25, 0, quick},
      {"ClosedStateAs25th", "", {}, repeated(text_directive(other), 24) + directives({closed_update}), 25, 0, quick},
      {"ClosedStateAs26thNeverTaken", "", {}, repeated(text_directive(other), 25) + directives({closed_update}), 25, 0, quick},
      {"ClosedStateAfterOthers", "", {}, directives({other, closing, other, closed_update, other}), 4, 0, quick},
      {"NullsCount", "", {}, repeated("null", 10) + directives({closed_update}), 11, 0, quick},
      {"OnlyNulls", "", {}, repeated("null", 40), 25, 0, quick},
      {"WaitsAndNullsCount", "", {}, repeated("wait", 3) + repeated("null", 30), 25, 0.5, quick},
      {"PhraseInAStringValue", "", {},
       directives({other, R"({"@type":"message","content":{"text":"quote: authorizationStateClosed!"}})"}), 2, 0, quick},
      {"PhraseStartsALongerWord", "", {}, directives({other, "authorizationStateClosedX"}), 2, 0, quick},
      {"PhraseAlone", "", {}, directives({other, phrase}), 2, 0, quick},
      {"PhraseAtTheEnd", "", {}, directives({other, std::string(5000, '.') + phrase}), 2, 0, quick},
      {"ClosingIsNotClosed", "", {}, repeated(text_directive(closing), 40), 25, 0, quick},
      {"ShorterThanThePhrase", "", {}, repeated(text_directive("authorizationStateClose"), 40), 25, 0, quick},
      {"OtherCase", "", {}, repeated(text_directive("AuthorizationStateClosed authorizationstateclosed"), 40), 25, 0, quick},
      {"PhraseAfterANul", "", {}, repeated(text_directive("{\"a\":1}\0authorizationStateClosed"s), 40), 25, 0, quick},
      // The parent closed the client itself: the bridge's close request still
      // follows, and as no closed state comes, all 25 receives are made.
      {"ParentSentItsOwnClose", close_request + "\n", {close_request}, std::vector<std::string>{}, 25, 4.5, 10},
  };
}

INSTANTIATE_TEST_SUITE_P(Close, Drain, testing::ValuesIn(drain_cases()),
                         [](const testing::TestParamInfo<drain_case> &info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Memory

// A line of 256 MiB is read whole and dropped, with the bridge's memory
// bounded by the limit, not by the line; the short line after it is sent.
TEST(Memory, HugeLineIsDroppedInBoundedMemory) {
  session s;
  process bridge(BRIDGE_STANDIN, s.opts());
  std::thread writer([&] {
    const std::string chunk(1 << 20, 'h');
    bool ok = true;
    for (int i = 0; i < 256 && ok; ++i) ok = bridge.write(chunk);
    ok = ok && bridge.write("\nshort\n");
    EXPECT_TRUE(ok) << "standard input broke";
    bridge.close_stdin();
  });
  EXPECT_EQ(bridge.read_all(), "");
  writer.join();
  const exit_status st = bridge.wait();
  expect_orderly_exit(st);
  EXPECT_EQ(s.sent(), (std::vector<std::string>{"short", close_request}));
  check_record(s);
  if (!wrapped()) {
    EXPECT_LT(st.max_rss_kb, 64 * 1024);
  }
}

}  // namespace
