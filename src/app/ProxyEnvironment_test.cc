#include "app/ProxyEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/LaunchOptions.h"

namespace {

class ProxyEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { Unset(); }
  void TearDown() override { Unset(); }
  static void Unset() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(name);
  }
};

TEST_F(ProxyEnvironmentTest, CredentialsLeaveTheAddress) {
  setenv("https_proxy", "http://al%40ice:p%3Ass@proxy.example:3128/", 1);
  LaunchOptions options;
  ReadProxyEnvironment(options, "launch.example:443");
  EXPECT_EQ(options.proxyUser, "al@ice");
  EXPECT_EQ(options.proxyPassword, "p:ss");
  EXPECT_EQ(options.proxyUrl.find("ice"), std::string::npos) << options.proxyUrl;
  EXPECT_NE(options.proxyUrl.find("proxy.example:3128"), std::string::npos) << options.proxyUrl;
  EXPECT_EQ(options.noProxy, 0);
}

TEST_F(ProxyEnvironmentTest, UpperCaseNamesAndNoProxy) {
  setenv("HTTPS_PROXY", "proxy.example:8080", 1);
  setenv("NO_PROXY", "localhost, .example", 1);
  LaunchOptions options;
  ReadProxyEnvironment(options, "launch.example:443");
  EXPECT_EQ(options.proxyUrl, "proxy.example:8080");
  EXPECT_EQ(options.proxyUser, "");
  EXPECT_EQ(options.noProxy, 1);
}

TEST(NoProxyMatches, Suffixes) {
  struct Case {
    const char* list;
    const char* host;
    bool match;
  } cases[] = {
      {"*", "anything", true},
      {"example.com", "example.com", true},
      {"example.com", "launch.example.com", true},
      {".example.com", "launch.example.com", true},
      {"example.com", "badexample.com", false},
      {"a.test,b.test", "x.b.test", true},
      {"", "host", false},
      {"other.test", "LAUNCH.OTHER.TEST", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(NoProxyMatches(c.list, c.host), c.match) << c.list << " " << c.host;
}

}  // namespace
