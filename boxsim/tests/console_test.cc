// Where the console may listen: loopback addresses only.

#include <gtest/gtest.h>

#include "boxsim/console/console.h"

namespace {

TEST(ConsoleAddressTest, LoopbackOnly) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  } cases[] = {
      {"0", "127.0.0.1", 0},
      {"8080", "127.0.0.1", 8080},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"127.8.9.10:65535", "127.8.9.10", 65535},
      {"localhost:7000", "localhost", 7000},
      {"[::1]:7000", "::1", 7000},
      {"0.0.0.0:8080", nullptr, 0},
      {"[::]:8080", nullptr, 0},
      {"192.168.1.2:80", nullptr, 0},
      {"128.0.0.1:80", nullptr, 0},
      {"example.com:80", nullptr, 0},
      {"localhost.example:80", nullptr, 0},
      {"[::ffff:127.0.0.1]:80", nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = boxsim::ParseConsoleAddress(c.text);
    if (c.host == nullptr) {
      ASSERT_FALSE(a.ok());
      EXPECT_NE(a.status().message().find("only on a loopback address (127.0.0.0/8, ::1 or "
                                           "localhost)"),
                std::string::npos)
          << a.status();
    } else {
      ASSERT_TRUE(a.ok()) << a.status();
      EXPECT_EQ(a->host, c.host);
      EXPECT_EQ(a->port, c.port);
    }
  }
  for (const char* bad : {"", "x", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1"}) {
    auto a = boxsim::ParseConsoleAddress(bad);
    ASSERT_FALSE(a.ok()) << bad;
    EXPECT_NE(a.status().message().find("PORT must be a number"), std::string::npos);
  }
}

}  // namespace
