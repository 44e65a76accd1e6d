// The bridge against the stand-in TDLib: what reaches td_send, what
// td_receive's texts become on standard output, and the close.
#include "standin.hpp"

#include <gtest/gtest.h>

using namespace harness;

TEST(Relay, EchoesLinesInOrder) {
  standin s;
  s.echo();
  process bridge(BRIDGE_STANDIN, s.opts());
  bridge.write("one\ntwo\n");
  EXPECT_EQ(bridge.read_line(), "one");
  EXPECT_EQ(bridge.read_line(), "two");
  bridge.close_stdin();
  EXPECT_EQ(bridge.read_all(), "");
  const exit_status st = bridge.wait();
  EXPECT_EQ(st.code, 0);
  const std::vector<std::string> expected{"one", "two", R"({"@type":"close"})"};
  EXPECT_EQ(s.sent(), expected);
  ASSERT_FALSE(s.calls().empty());
  EXPECT_EQ(s.calls().front().what, "execute");
}
