#include "platform/netext/URL.h"

#include <gtest/gtest.h>

namespace platform::netext {
namespace {

struct HostCase {
    const char* text;
    std::optional<std::string> host;
};

class URLHost : public testing::TestWithParam<HostCase> {};

TEST_P(URLHost, IsTheAuthorityHostWithoutUserInfoPortOrBrackets) {
    const HostCase& c = GetParam();
    auto url = URL::fromString(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
    EXPECT_EQ(url->absoluteString(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, URLHost,
    testing::Values(HostCase{"https://shop.example.org/cart?item=3#top", "shop.example.org"},
                    HostCase{"https://Shop.Example.ORG", "Shop.Example.ORG"},
                    HostCase{"http://user:secret@shop.example.org:8080/", "shop.example.org"},
                    HostCase{"https://[2001:db8::1]:443/path", "2001:db8::1"},
                    HostCase{"https://[::ffff:192.0.2.1]/", "::ffff:192.0.2.1"},
                    HostCase{"https://[fe80::1%25eth0]/", "fe80::1%eth0"},
                    HostCase{"https://[v1.future]/", "v1.future"},
                    HostCase{"http://192.0.2.7:80", "192.0.2.7"},
                    HostCase{"http://shop%2Eexample.org/", "shop.example.org"},
                    HostCase{"http://xn--e1afmkfd.example/", "xn--e1afmkfd.example"},
                    HostCase{"http://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.example/", "пример.example"},
                    HostCase{"http://bad%FF.example/", std::nullopt},
                    HostCase{"file:///etc/hosts", std::nullopt},
                    HostCase{"http://:8080/", std::nullopt},
                    HostCase{"http://user@/", std::nullopt},
                    HostCase{"http://", std::nullopt},
                    HostCase{"mailto:someone@shop.example.org", std::nullopt},
                    HostCase{"http:shop.example.org/path", std::nullopt},
                    HostCase{"urn:isbn:0451450523", std::nullopt},
                    HostCase{"x-app+v1.2:", std::nullopt},
                    HostCase{"https://shop.example.org?q=a/b?c", "shop.example.org"},
                    HostCase{"https://shop.example.org#frag/with?query", "shop.example.org"}));

class NotAURL : public testing::TestWithParam<const char*> {};

TEST_P(NotAURL, GivesNoURL) { EXPECT_FALSE(URL::fromString(GetParam())) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(
    Cases, NotAURL,
    testing::Values("", "shop.example.org", "shop.example.org/path", "/index.html", "//shop.example.org/",
                    ":no-scheme", "1http://shop.example.org/", "ht tp://shop.example.org/",
                    "http://shop.example.org/a b", "http://shop example.org/", "http://shop.example.org/\x01",
                    "http://shop.example.org/caf\xc3\xa9", "http://shop.example.org/%", "http://shop.example.org/%4",
                    "http://shop.example.org/%zz", "http://shop.example.org/#a#b", "http://shop.example.org/<x>",
                    "http://shop.example.org:80a/", "http://shop.example.org:80:81/", "http://a@b@shop.example.org/",
                    "http://[2001:db8::1/", "http://[2001:db8::1]x/", "http://[shop.example.org]/",
                    "http://[1::2::3]/", "http://[1:2:3:4:5:6:7:8:9]/", "http://[::1.2.3.256]/",
                    "http://[fe80::1%eth0]/", "http://2001:db8::1/", "http://shop.example.org/[x]",
                    "http://shop.example.org/\\path", "http://shop.example.org/\"q\""));

TEST(URL, ValidIPv6ShapesAreAccepted) {
    for (const char* text : {"http://[::]/", "http://[::1]/", "http://[1:2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:7::]/",
                             "http://[::2:3:4:5:6:7:8]/", "http://[1:2:3:4:5:6:1.2.3.4]/", "http://[::1.2.3.4]/"}) {
        EXPECT_TRUE(URL::fromString(text)) << text;
    }
    for (const char* text : {"http://[1:2:3:4:5:6:7]/", "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[1.2.3.4::]/",
                             "http://[12345::]/", "http://[:1]/", "http://[1:]/", "http://[::01.2.3.4]/"}) {
        EXPECT_FALSE(URL::fromString(text)) << text;
    }
}

}  // namespace
}  // namespace platform::netext
