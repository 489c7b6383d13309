#include <gtest/gtest.h>

#include "engine/origin.h"

namespace tw::engine {
namespace {

TEST(Origin, CanonicalOriginsAndRefusals) {
  struct Case {
    const char* url;
    const char* want;  // nullptr: refused with ErrNeedPublicHTTPS
  } cases[] = {
      // accepted, reduced to scheme + lower-case host (+ port unless 443)
      {"HTTPS://API.Example.COM:443/v1/items?q=token&page=2", "https://api.example.com"},
      {"https://api.example.com:8443/x", "https://api.example.com:8443"},
      {"https://api.example.com", "https://api.example.com"},
      {"https://a-b.c0.example.org/p#", nullptr},
      {"https://api.example.com?", "https://api.example.com"},
      {"https://api.example.com/path%zz", "https://api.example.com"},  // the path is not checked
      {"https://8.8.8.8/dns", "https://8.8.8.8"},
      {"https://[::ffff:8.8.8.8]:444/", "https://8.8.8.8:444"},  // IPv4-mapped becomes IPv4
      {"https://[2606:4700:0000:0000:0:0:0:1111]/", "https://[2606:4700::1111]"},
      {"https://[2606:4700::1111]:443", "https://[2606:4700::1111]"},
      {"https://xn--fiqs8s.example.com", "https://xn--fiqs8s.example.com"},
      {"https://example.com/?a=1&&b=2", "https://example.com"},
      // scheme, user information, fragment, host
      {"http://api.example.com", nullptr},
      {"ftp://api.example.com", nullptr},
      {"api.example.com", nullptr},
      {"https:api.example.com", nullptr},
      {"https:///x", nullptr},
      {"https://user:pw@api.example.com", nullptr},
      {"https://@api.example.com", nullptr},
      {"https://api.example.com#frag", nullptr},
      {"https://api.example.com/a#", nullptr},
      {"https://api.example.com\n", nullptr},
      // ports
      {"https://api.example.com:0443", nullptr},
      {"https://api.example.com:0", nullptr},
      {"https://api.example.com:", nullptr},
      {"https://api.example.com:65536", nullptr},
      {"https://api.example.com:99999999999999999999", nullptr},
      {"https://api.example.com:+443", nullptr},
      {"https://api.example.com:44a", nullptr},
      {"https://[2606:4700::1111]:", nullptr},
      {"https://api.example.com:65535", "https://api.example.com:65535"},
      // addresses that are not public services
      {"https://127.0.0.1", nullptr},
      {"https://10.1.2.3", nullptr},
      {"https://169.254.169.254/latest/meta-data", nullptr},
      {"https://[::1]", nullptr},
      {"https://[fe80::1%25en0]", nullptr},
      {"https://[2606:4700::1111%25en0]", nullptr},  // zones are never public
      {"https://100.64.0.1", nullptr},
      {"https://[::ffff:127.0.0.1]", nullptr},
      {"https://[::ffff:10.0.0.1]", nullptr},
      {"https://0.0.0.0", nullptr},
      {"https://255.255.255.255", nullptr},
      {"https://[::]", nullptr},
      // names that are never public, and malformed names
      {"https://localhost", nullptr},
      {"https://intranet", nullptr},
      {"https://metadata.google.internal", nullptr},
      {"https://printer.local", nullptr},
      {"https://app.localhost", nullptr},
      {"https://nas.home.arpa", nullptr},
      {"https://api.example.com.", nullptr},
      {"https://api..example.com", nullptr},
      {"https://under_score.example.com", nullptr},
      {"https://-lead.example.com", nullptr},
      {"https://例子.example.com", nullptr},
      {"https://ex%41mple.com", nullptr},
      {"https://[api.example.com]", nullptr},
      {"https://[::1", nullptr},
      {"https://api.example.com]", nullptr},
      // Not an address in strict form, so it is a name; the dialer checks what names resolve to.
      {"https://127.1", "https://127.1"},
      // sensitive query parameter names (only names count)
      {"https://api.example.com/?access_token=x", nullptr},
      {"https://api.example.com/?X-Amz-Signature=x", nullptr},
      {"https://api.example.com/?api-key=x", nullptr},
      {"https://api.example.com/?api_key=x", nullptr},
      {"https://api.example.com/?X-Api-Key=1", nullptr},
      {"https://api.example.com/?access.token", nullptr},
      {"https://api.example.com/?AccessToken=", nullptr},
      {"https://api.example.com/?q=1&sig=2", nullptr},
      {"https://api.example.com/?%6Bey=1", nullptr},  // escaped "key"
      {"https://api.example.com/?ocp-apim-subscription-key=1", nullptr},
      {"https://api.example.com/?x-goog-credential=1", nullptr},
      {"https://api.example.com/?q=token", "https://api.example.com"},
      {"https://api.example.com/?keys=1&tokens=2", "https://api.example.com"},
      // queries that do not parse
      {"https://api.example.com/?a=1;b=2", nullptr},
      {"https://api.example.com/?a=%zz", nullptr},
      {"https://api.example.com/?a%=1", nullptr},
  };
  for (const auto& c : cases) {
    auto got = CredentialOrigin(c.url);
    if (c.want) {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(*got, c.want) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url << " -> " << *got;
      EXPECT_EQ(got.error(), ErrNeedPublicHTTPS) << c.url;  // unwrapped
      EXPECT_TRUE(got.error().is(ErrNeedPublicHTTPS));
    }
  }
}

TEST(Origin, LongNames) {
  std::string label(63, 'a');
  std::string name = label + "." + label + "." + label + "." + std::string(57, 'b') + ".com";
  ASSERT_EQ(name.size(), 253u);
  EXPECT_TRUE(CredentialOrigin("https://" + name));
  EXPECT_FALSE(CredentialOrigin("https://" + std::string(64, 'a') + ".com"));
  std::string tooLong = std::string(58, 'b') + "." + label + "." + label + "." + label + ".com";
  ASSERT_EQ(tooLong.size(), 254u);
  EXPECT_FALSE(CredentialOrigin("https://" + tooLong));
}

TEST(Origin, PublicServiceAddresses) {
  struct Case {
    const char* ip;
    bool pub;
  } cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},
      {"172.32.0.1", true},
      {"100.128.0.1", true},
      {"198.20.0.1", true},
      {"223.255.255.255", true},
      {"2001:4860:4860::8888", true},
      // general rules
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"127.0.0.1", false},
      {"127.255.0.1", false},
      {"224.0.0.1", false},
      {"239.1.1.1", false},
      {"169.254.1.1", false},
      {"10.0.0.1", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"::", false},
      {"::1", false},
      {"ff02::1", false},
      {"fe80::1", false},
      {"fc00::1", false},
      {"fd12::1", false},
      {"::ffff:192.168.0.1", false},
      {"fe80::1%eth0", false},
      {"2606:4700::1111%1", false},
      {"::8.8.8.8", false},
      {"4000::1", false},
      {"64:ff9b::808:808", false},
      // the 13 reserved prefixes
      {"0.1.2.3", false},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"240.0.0.1", false},
      {"2001::1", false},
      {"2001:1ff::1", false},
      {"2001:db8::1", false},
      {"2002::1", false},
      {"3fff::1", false},
      {"3fff:fff::1", false},
      // just outside some prefixes
      {"2001:200::1", true},
      {"3fff:1000::1", true},
      {"192.0.1.1", true},
      {"100.63.255.255", true},
      {"198.17.255.255", true},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(publicServiceIP(*ip), c.pub) << c.ip;
  }
}

TEST(Origin, AddressTextForms) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: not an address
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"01.2.3.4", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3.4%eth0", nullptr},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"fe80::1%en0", "fe80::1%en0"},
      {"fe80::1%", nullptr},
      {"12345::", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->toString(), c.out) << c.in;
  }
  EXPECT_EQ(IPAddr::parse("::ffff:1.2.3.4")->unmap().toString(), "1.2.3.4");
  // Found by fuzzing: a printed form longer than the text it came from still reads back.
  const std::string zoned = "::ffff:fe:4431%" + std::string(63, 'z');
  auto ip = IPAddr::parse(zoned);
  ASSERT_TRUE(ip.has_value());
  auto back = IPAddr::parse(ip->toString());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->toString(), ip->toString());
  EXPECT_FALSE(IPAddr::parse("::1%" + std::string(64, 'z')).has_value());
  // Found by fuzzing: a zone on a mapped public address still makes it link-local.
  EXPECT_FALSE(publicServiceIP(*IPAddr::parse("::ffff:14ef:43%eth0")));
  EXPECT_TRUE(publicServiceIP(*IPAddr::parse("::ffff:14ef:43")));
}

TEST(Origin, CredentialHeaderNames) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"X-Api-Key", true},
      {"Cookie", true},
      {"Authorization", true},
      {"api_key", true},
      {"X-Proxy-Token", true},
      {"Accept", true},
      {"X-Forwarded-For", false},
      {"x-forwarded-", false},
      {"Content-Type", false},
      {"Proxy-Authorization", false},
      {"proxy-", false},
      {"Sec-Fetch-Site", false},
      {"TE", false},
      {"Host", false},
      {"Origin", false},
      {"Referer", false},
      {"Keep-Alive", false},
      {"Transfer-Encoding", false},
      {"X-HTTP-Method-Override", false},
      {"X-Method-Override", false},
      {"X-Http-Method", false},
      {"Accept-Encoding", false},
      {"Connection", false},
      {"Upgrade", false},
      {"Trailer", false},
      {"Expect", false},
      {"Via", false},
      {"Forwarded", false},
      {"", false},
      {"X Key", false},
      {"X-Key:", false},
      {"Clé", false},
      {"X-Key\r\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidCredentialHeader(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace tw::engine
