// The bridge linked with the real TDLib: answers and TDLib's own errors come
// through, the close ends the process, a session reaches its first
// authorization step on a database that survives the close, and the log on
// standard error keeps the secrets of a request out at the bridge's level.
#include "checks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

using namespace harness;

namespace {

// Generous bounds: TDLib starts threads and opens files, and under the
// wrapper (valgrind) everything is many times slower.
std::chrono::milliseconds answer_timeout() { return wrapped() ? 120s : 20s; }

// Reads lines until one satisfies `wanted` and returns it; nothing when the
// output ends or the time runs out first. Every line read is appended to
// `seen` when given, for the failure message.
std::optional<std::string> read_until(process &bridge, const std::function<bool(const std::string &)> &wanted,
                                      std::string *seen = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + answer_timeout();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> line = bridge.read_line(left);
    if (!line) return std::nullopt;
    if (seen != nullptr) *seen += *line + "\n";
    if (wanted(*line)) return line;
  }
}

// The answer to the request whose "@extra" is the string `extra`.
std::optional<std::string> answer_to(process &bridge, const std::string &extra) {
  return read_until(bridge, [&](const std::string &line) { return contains(line, R"("@extra":")" + extra + '"'); });
}

// The update that announces the authorization state `state`.
std::optional<std::string> state_update(process &bridge, const std::string &state, std::string *seen = nullptr) {
  return read_until(
      bridge,
      [&](const std::string &line) {
        return contains(line, R"("@type":"updateAuthorizationState")") &&
               contains(line, R"("authorization_state":{"@type":")" + state + '"');
      },
      seen);
}

void expect_orderly_exit(process &bridge) { expect_orderly_exit(bridge.wait(answer_timeout())); }

// True when TDLib's log holds a line above level 2 ("[ 3]" and up: debug
// and request tracing, where requests are written out in full).
bool has_verbose_lines(const std::string &log) {
  for (int level = 3; level <= 5; ++level) {
    if (contains(log, "[ " + std::to_string(level) + "][t ")) return true;
  }
  return false;
}

}  // namespace

TEST(Answers, CarryTheRequestsExtra) {
  process bridge(BRIDGE);
  // Two requests in one write; their answers may come in either order.
  ASSERT_TRUE(bridge.write(R"({"@type":"testSquareInt","x":7,"@extra":"q1"})" "\n"
                           R"({"@type":"testSquareInt","x":-12,"@extra":"q2"})" "\n"));
  const auto q1 = answer_to(bridge, "q1");
  ASSERT_TRUE(q1);
  EXPECT_EQ(*q1, R"({"@type":"testInt","value":49,"@extra":"q1","@client_id":1})");
  const auto q2 = answer_to(bridge, "q2");
  ASSERT_TRUE(q2);
  EXPECT_EQ(*q2, R"({"@type":"testInt","value":144,"@extra":"q2","@client_id":1})");
  ASSERT_TRUE(bridge.write("__close__\n"));
  expect_orderly_exit(bridge);
}

TEST(Answers, TdlibsOwnErrorTexts) {
  struct error_case {
    std::string line, expected;  // `expected`: the answer's beginning
  };
  const std::string not_json = R"({"@type":"error","code":400,"message":"Failed to parse request as JSON object: )";
  const std::string not_object = R"({"@type":"error","code":400,"message":"Expected a JSON object",)";
  const std::string not_request =
      R"({"@type":"error","code":400,"message":"Failed to parse JSON object as TDLib request: )";
  const std::vector<error_case> cases{
      {"", not_json},
      {"   ", not_json},
      {R"({"@type":"testSquareInt")", not_json},
      {"[1]", not_object},
      {R"("x")", not_object},
      {"5", not_object},
      {R"({"@type":"noSuchRequest","@extra":"e1"})", not_request},
      {R"({"x":7,"@extra":"e2"})", not_request},
  };
  process bridge(BRIDGE);
  for (const error_case &c : cases) {
    SCOPED_TRACE("line: '" + c.line + "'");
    // One line at a time: an answer to a line that is no object carries no
    // "@extra", so it is matched by being the next error.
    ASSERT_TRUE(bridge.write(c.line + "\n"));
    std::string seen;
    const auto error = read_until(
        bridge, [](const std::string &line) { return line.starts_with(R"({"@type":"error",)"); }, &seen);
    ASSERT_TRUE(error) << "output so far:\n" << seen;
    EXPECT_TRUE(error->starts_with(c.expected)) << *error;
  }
  ASSERT_TRUE(bridge.write("__close__\n"));
  expect_orderly_exit(bridge);
}

TEST(Close, EndsTheProcessWithinASecond) {
  struct close_case {
    std::string name;
    bool with_request;  // a request answered first, so that the client exists
    bool close_line;    // "__close__" (standard input left open), or the end of input
  };
  const std::vector<close_case> cases{
      {"close line", true, true},
      {"end of input", true, false},
      {"end of an empty input", false, false},
  };
  for (const close_case &c : cases) {
    SCOPED_TRACE(c.name);
    process bridge(BRIDGE);
    if (c.with_request) {
      ASSERT_TRUE(bridge.write(R"({"@type":"getAuthorizationState","@extra":"a"})" "\n"));
      const auto state = answer_to(bridge, "a");
      ASSERT_TRUE(state);
      EXPECT_TRUE(state->starts_with(R"({"@type":"authorizationStateWaitTdlibParameters",)")) << *state;
    }
    const auto start = std::chrono::steady_clock::now();
    if (c.close_line) {
      ASSERT_TRUE(bridge.write("__close__\n"));
    } else {
      bridge.close_stdin();
    }
    const exit_status st = bridge.wait(answer_timeout());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    expect_orderly_exit(st);
    // A close that missed TDLib's closed state would drain for 5 s.
    if (!wrapped()) EXPECT_LT(took.count(), 1.0);
  }
}

TEST(Session, ReachesThePhoneNumberStepAndReopensItsDatabase) {
  temp_dir dir;
  const std::string database = dir.file("db");
  const std::string key = "S2V5IG9mIHRoaXMgdGVzdA==";  // base64 of "Key of this test"

  // Each bridge runs one session on the same directory and closes it.
  const std::string ok = R"({"@type":"ok",)";
  const auto session = [&](const std::string &encryption_key, const std::string &expect) {
    process bridge(BRIDGE);
    ASSERT_TRUE(bridge.write(tdlib_parameters("p", database, test_api_hash, encryption_key) + "\n"));
    std::string seen;
    if (expect == ok) {
      // The step is reached locally: there is no network to reach here.
      EXPECT_TRUE(state_update(bridge, "authorizationStateWaitPhoneNumber", &seen)) << seen;
    }
    const auto answer = answer_to(bridge, "p");
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(expect)) << *answer;
    ASSERT_TRUE(bridge.write("__close__\n"));
    expect_orderly_exit(bridge);
  };

  {
    SCOPED_TRACE("new database");
    session(key, ok);
  }
  EXPECT_TRUE(std::filesystem::exists(database + "/td_test.binlog"));
  {
    // The database outlived the first bridge: a wrong key does not open it.
    SCOPED_TRACE("wrong key");
    session("V3Jvbmcga2V5", R"({"@type":"error","code":401,"message":"Wrong database encryption key",)");
  }
  {
    SCOPED_TRACE("reopened");
    session(key, ok);
  }
}

// Secrets of this test's requests, in the forms TDLib's log would write them.
const std::string secret_api_hash = "0123456789abcdefSECRETapihash000";
const std::string secret_key_base64 = "U0VDUkVUZGJrZXk=";  // "SECRETdbkey"
const std::string secret_key_bytes = "53 45 43 52 45 54 64 62 6B 65 79";

TEST(Log, DefaultVerbosityKeepsSecretsOutOfStandardError) {
  temp_dir dir;
  process bridge(BRIDGE);
  ASSERT_TRUE(bridge.write(tdlib_parameters("p", dir.file("db"), secret_api_hash, secret_key_base64) + "\n"));
  std::string seen;
  ASSERT_TRUE(state_update(bridge, "authorizationStateWaitPhoneNumber", &seen)) << seen;
  ASSERT_TRUE(answer_to(bridge, "p"));
  ASSERT_TRUE(bridge.write("__close__\n"));
  expect_orderly_exit(bridge);
  const std::string log = bridge.read_stderr();
  EXPECT_FALSE(contains(log, secret_api_hash)) << log;
  EXPECT_FALSE(contains(log, secret_key_base64)) << log;
  EXPECT_FALSE(contains(log, "SECRETdbkey")) << log;
  EXPECT_FALSE(contains(log, secret_key_bytes)) << log;
  EXPECT_FALSE(has_verbose_lines(log)) << log;
}

TEST(Log, ParentCanRaiseTheVerbosity) {
  // The same secrets after the parent raised the level: TDLib's log now
  // writes the request out, secrets and all, which is what the bridge's own
  // level keeps out by default. TDLib refuses this request (no language
  // code), so no session starts: a session's updates, all logged at this
  // level, take minutes under valgrind.
  temp_dir dir;
  options opts;
  opts.stderr_path = dir.file("stderr");
  process bridge(BRIDGE, opts);
  ASSERT_TRUE(bridge.write(R"({"@type":"getAuthorizationState","@extra":"a"})" "\n"));
  ASSERT_TRUE(answer_to(bridge, "a"));
  const std::string before = read_file(opts.stderr_path);
  EXPECT_FALSE(has_verbose_lines(before)) << before;

  ASSERT_TRUE(bridge.write(R"({"@type":"setLogVerbosityLevel","new_verbosity_level":5,"@extra":"v"})" "\n"));
  const auto raised = answer_to(bridge, "v");
  ASSERT_TRUE(raised);
  EXPECT_TRUE(raised->starts_with(R"({"@type":"ok",)")) << *raised;
  ASSERT_TRUE(bridge.write(tdlib_parameters("p", dir.file("db"), secret_api_hash, secret_key_base64, "") + "\n"));
  const auto refused = answer_to(bridge, "p");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->starts_with(R"({"@type":"error","code":400,)")) << *refused;
  ASSERT_TRUE(bridge.write("__close__\n"));
  expect_orderly_exit(bridge);

  const std::string log = read_file(opts.stderr_path);
  ASSERT_TRUE(log.starts_with(before));
  const std::string after = log.substr(before.size());
  EXPECT_TRUE(has_verbose_lines(after)) << after;
  EXPECT_TRUE(contains(after, secret_api_hash)) << after;
  EXPECT_TRUE(contains(after, secret_key_bytes)) << after;
}
