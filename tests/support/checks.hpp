// What the tests of the bridge share: its line limit, the close request it
// sends, the check of an orderly end, and TDLib's parameters request for a
// session.
#pragma once

#include "process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace harness {

// The longest line the bridge hands to TDLib, in bytes.
inline constexpr std::size_t line_limit = 2097152;

// The request the bridge sends TDLib once the relay is over.
inline const std::string close_request = R"({"@type":"close"})";

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// An orderly end: exit status 0, not a signal.
inline void expect_orderly_exit(const exit_status &st) {
  EXPECT_EQ(st.signal, 0);
  EXPECT_EQ(st.code, 0);
}

// TDLib's test server credentials, published with TDLib.
inline constexpr int test_api_id = 94575;
inline constexpr const char *test_api_hash = "a3406de8d171bb422bb6ddf3bbd800e2";

// "setTdlibParameters" for a session on the test servers (which the tests
// never reach: the real TDLib runs offline), its database in `directory`.
inline std::string tdlib_parameters(const std::string &extra, const std::string &directory,
                                    const std::string &api_hash = test_api_hash,
                                    const std::string &encryption_key_base64 = "",
                                    const std::string &language_code = "en") {
  return R"({"@type":"setTdlibParameters","@extra":")" + extra + R"(","use_test_dc":true,"database_directory":")" +
         directory + R"(","files_directory":"","database_encryption_key":")" + encryption_key_base64 +
         R"(","use_file_database":false,"use_chat_info_database":false,"use_message_database":false,)"
         R"("use_secret_chats":false,"api_id":)" +
         std::to_string(test_api_id) + R"(,"api_hash":")" + api_hash +
         R"(","system_language_code":")" + language_code + R"(","device_model":"bridge test","system_version":"",)"
         R"("application_version":"1.0"})";
}

}  // namespace harness
