// The bridge under load: many requests in flight through the real TDLib, and
// a gigabyte of mixed lines through the stand-in.
#include "checks.hpp"
#include "standin.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace harness;

namespace {

// The integer after `"key":` in a JSON text, if there is one.
std::optional<long long> number_after(std::string_view text, std::string_view key) {
  const std::string pattern = "\"" + std::string(key) + "\":";
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string rest(text.substr(at + pattern.size(), 24));
  char *end = nullptr;
  const long long value = std::strtoll(rest.c_str(), &end, 10);
  if (end == rest.c_str()) return std::nullopt;
  return value;
}

// 100000 requests, each with its own "@extra", written while the answers are
// read, with standard input open throughout: every one is answered once, with
// its own result.
TEST(Load, EveryRequestAnsweredOnceThroughTdlib) {
  constexpr int count = 100000;
  auto x_of = [](long long extra) { return extra % 46341; };  // its square fits TDLib's int32
  process bridge(BRIDGE);
  std::thread writer([&] {
    std::string batch;
    for (int i = 0; i < count; ++i) {
      batch += R"({"@type":"testSquareInt","x":)" + std::to_string(x_of(i)) + R"(,"@extra":)" + std::to_string(i) + "}\n";
      if (batch.size() >= 65536 || i == count - 1) {
        if (!bridge.write(batch)) return;
        batch.clear();
      }
    }
  });
  std::vector<int> answers(count, 0);
  int answered = 0, wrong = 0, duplicates = 0;
  std::string first_wrong;
  while (answered < count) {
    const std::optional<std::string> line = bridge.read_line(60s);
    if (!line) break;
    const std::optional<long long> extra = number_after(*line, "@extra");
    if (!extra) continue;  // an update
    const std::optional<long long> value = number_after(*line, "value");
    if (*extra < 0 || *extra >= count || line->find(R"("@type":"testInt")") == std::string::npos || !value ||
        *value != x_of(*extra) * x_of(*extra)) {
      if (wrong++ == 0) first_wrong = *line;
      continue;
    }
    if (answers[static_cast<std::size_t>(*extra)]++ == 0) ++answered; else ++duplicates;
  }
  if (answered < count) bridge.wait(0ms);  // stuck: ended, so that the writer gets a broken pipe
  writer.join();
  EXPECT_EQ(answered, count);
  EXPECT_EQ(wrong, 0) << "first: " << first_wrong;
  EXPECT_EQ(duplicates, 0);
  ASSERT_TRUE(bridge.write("__close__\n"));
  const std::string rest = bridge.read_all();
  EXPECT_EQ(rest.find("\"@extra\":"), std::string::npos) << "answers after all were in: " << rest.substr(0, 500);
  const exit_status st = bridge.wait(120s);
  expect_orderly_exit(st);
}

// A deterministic stream of mixed lines: mostly short requests, many of some
// kilobytes, some near or at the limit, some over it (one by far), carriage
// returns and NUL bytes inside, empty lines, near misses of the close line,
// and a last line without a newline. Produced line by line, so that the test
// writes it and checks the stand-in's record without holding it.
class line_stream {
 public:
  explicit line_stream(std::uint64_t total) : rng_(20240611), left_(total) {
    std::mt19937_64 fill(7);
    pool_.resize(8 << 20);
    for (char &c : pool_) {
      do c = static_cast<char>(0x20 + fill() % 96); while (c == 0x7f);
      if (fill() % 64 == 0) c = '\r';
    }
  }

  // The next line and what ends it: "\n", or nothing for the last one. False
  // at the end.
  bool next(std::string &line, std::string &ending) {
    if (left_ == 0) return false;
    ending = "\n";
    line.clear();
    const unsigned kind = rng_() % 1000;  // in thousandths
    std::size_t size = 0;
    if (!huge_done_ && produced_ > (256u << 20)) {
      huge_done_ = true;
      size = 200u << 20;  // far over the limit: the bridge must not keep it
    } else if (kind < 600) {
      size = rng_() % 200;
    } else if (kind < 900) {
      size = 1024 + rng_() % 16384;
    } else if (kind < 920) {
      static const char *const misses[] = {"__close__\r", " __close__", "__CLOSE__", "__close__\x01", "__close_"};
      line = rng_() % 3 == 0 ? std::string("__close__\0tail", 14) : misses[rng_() % 5];
    } else if (kind < 990) {
      // an empty line
    } else if (kind < 995) {
      size = 65536 + rng_() % (line_limit - 65536);
    } else if (kind < 998) {
      size = line_limit - 1 + rng_() % 3;  // around the limit
    } else {
      size = line_limit + 1 + rng_() % (4u << 20);
    }
    if (line.empty() && size > 0) {
      const std::size_t from = rng_() % (pool_.size() - std::min(size, pool_.size() - 1));
      while (line.size() < size) line.append(pool_, from, std::min(size - line.size(), pool_.size() - from));
      if (rng_() % 20 == 0) line[rng_() % size] = '\0';
      if (rng_() % 10 == 0) line.back() = '\r';
    }
    const std::size_t bytes = line.size() + 1;
    if (bytes >= left_) {
      ending.clear();  // the last line, without its newline
      if (line.empty()) line = "last";
      left_ = 0;
    } else {
      left_ -= bytes;
    }
    produced_ += bytes;
    return true;
  }

 private:
  std::mt19937_64 rng_;
  std::string pool_;
  std::uint64_t left_, produced_ = 0;
  bool huge_done_ = false;
};

// 1 GiB of mixed input through the stand-in: every line within the limit
// reaches td_send exactly once, in order, as far as its first NUL byte, and
// the over-long ones none; the bridge's memory stays far below the longest
// line.
TEST(Load, GigabyteOfMixedLinesThroughStandin) {
  constexpr std::uint64_t total = 1ull << 30;
  standin s;
  s.env("TDSTANDIN_LOG_MAX=0");
  process bridge(BRIDGE_STANDIN, s.opts());
  std::thread writer([&] {
    line_stream stream(total);
    std::string line, ending, batch;
    while (stream.next(line, ending)) {
      batch += line;
      batch += ending;
      if (batch.size() >= (1u << 20) || ending.empty()) {
        if (!bridge.write(batch)) return;
        batch.clear();
      }
    }
    bridge.close_stdin();
  });
  const std::string out = bridge.read_all();
  writer.join();
  const exit_status st = bridge.wait(300s);
  ASSERT_EQ(st.code, 0) << bridge.read_stderr();
  EXPECT_EQ(out, "");

  // The record against the stream, made again one line at a time.
  line_stream stream(total);
  std::string line, ending;
  std::uint64_t expected = 0, matched = 0, dropped = 0;
  bool closed = false;
  for (const call &c : s.calls()) {
    if (c.what == "violation") ADD_FAILURE() << "stand-in violation: " << c.text;
    if (c.what != "send") continue;
    if (closed) {
      ADD_FAILURE() << "a request after the close request: call " << c.seq;
      break;
    }
    // The next line that the bridge should send.
    bool have = false;
    while (stream.next(line, ending)) {
      if (line.size() > line_limit) {
        ++dropped;
        continue;
      }
      have = true;
      break;
    }
    if (!have) {
      closed = true;
      EXPECT_EQ(c.length, close_request.size()) << "not the close request: call " << c.seq;
      EXPECT_EQ(c.hash, hash_of(close_request));
      continue;
    }
    ++expected;
    const std::string_view sent = std::string_view(line).substr(0, line.find('\0'));
    if (c.length != sent.size() || c.hash != hash_of(sent)) {
      ADD_FAILURE() << "request " << expected - 1 << ": expected " << sent.size() << " bytes, hash " << hash_of(sent)
                    << "; call " << c.seq << " got " << c.length << " bytes, hash " << c.hash;
      break;
    }
    ++matched;
  }
  EXPECT_TRUE(closed) << "the record ends after " << matched << " requests, before the close request";
  EXPECT_EQ(matched, expected);
  EXPECT_GT(matched, 30000u);
  EXPECT_GT(dropped, 10u);
  RecordProperty("requests", static_cast<int>(matched));
  RecordProperty("dropped", static_cast<int>(dropped));
  RecordProperty("max_rss_kb", static_cast<int>(st.max_rss_kb));
  if (!wrapped()) {
    // The over-long lines, one of 200 MiB among them, are read past, not held.
    EXPECT_LT(st.max_rss_kb, 64 * 1024) << "kB";
  }
}

}  // namespace
