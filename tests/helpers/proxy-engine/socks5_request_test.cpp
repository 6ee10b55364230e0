// The SOCKS5 greeting and CONNECT request as clients send them, whole, cut short
// and malformed.

#include <gtest/gtest.h>

#include <string>

#include "helpers/proxy-engine/socks5_request.h"

namespace proxyengine {
namespace {

// Takes ints so that values above 127, such as 0xFF, can be listed without a narrowing error. Zero
// bytes are kept, as each value is appended on its own.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (const int value : values) bytes += static_cast<char>(value);
  return bytes;
}

// Builds a CONNECT (1) with address type 3: a length byte, the name, then the port with its high
// byte first, so 443 becomes 1, 187. The single length byte limits names to 255 bytes.
std::string DomainRequest(const std::string& name, int port) {
  return Bytes({5, 1, 0, 3, static_cast<int>(name.size())}) + name + Bytes({port >> 8, port & 0xFF});
}

TEST(Socks5GreetingTest, ParsesWholeGreetingsAndWaitsForPartOnes) {
  struct Case {
    const char* name;
    std::string bytes;
    ParseStatus status;
    size_t consumed;
    bool noAuthentication;
  };
  // A complete greeting takes two bytes plus one per method, so three methods consume 5. {5, 2, 0}
  // must wait although method 0 is already there, because a second method was announced.
  // Unfinished and invalid input consumes nothing.
  const Case cases[] = {
      {"no authentication offered alone", Bytes({5, 1, 0}), ParseStatus::Done, 3, true},
      {"among other methods", Bytes({5, 3, 2, 1, 0}), ParseStatus::Done, 5, true},
      {"only user name and password", Bytes({5, 1, 2}), ParseStatus::Done, 3, false},
      {"request bytes after it are left", Bytes({5, 1, 0, 5, 1}), ParseStatus::Done, 3, true},
      {"nothing yet", "", ParseStatus::NeedMore, 0, false},
      {"the version only", Bytes({5}), ParseStatus::NeedMore, 0, false},
      {"methods missing", Bytes({5, 2, 0}), ParseStatus::NeedMore, 0, false},
      {"SOCKS4", Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), ParseStatus::Invalid, 0, false},
      {"an HTTP request", "GET / HTTP/1.1\r\n", ParseStatus::Invalid, 0, false},
      {"no methods at all", Bytes({5, 0}), ParseStatus::Invalid, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Socks5Greeting greeting = ParseSocks5Greeting(c.bytes);
    EXPECT_EQ(greeting.status, c.status);
    EXPECT_EQ(greeting.consumed, c.consumed);
    EXPECT_EQ(greeting.offersNoAuthentication, c.noAuthentication);
    if (c.status == ParseStatus::Invalid) {
      EXPECT_FALSE(greeting.error.empty());
    }
  }
}

TEST(Socks5RequestTest, ParsesTheThreeAddressForms) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string host;
    uint16_t port;
  };
  // The sizes follow from the address: 4 + 4 + 2 = 10 bytes for IPv4, 4 + 16 + 2 = 22 for IPv6,
  // and 4 + 1 + 255 + 2 = 262 for the longest name. Port bytes 0x1F, 0x90 are 31 * 256 + 144 =
  // 8080.
  const Case cases[] = {
      {"IPv4", Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}), "127.0.0.1", 8080},
      {"IPv6", Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), "::1", 80},
      {"a name for the far end", DomainRequest("example.org", 443), "example.org", 443},
      {"a name of 255 bytes", DomainRequest(std::string(255, 'a'), 1), std::string(255, 'a'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra bytes show that the parser stops at the end of the request and leaves what follows
    // to the caller.
    const Socks5Request request = ParseSocks5Request(c.bytes + "trailing data");
    EXPECT_EQ(request.status, ParseStatus::Done);
    EXPECT_EQ(request.consumed, c.bytes.size());
    EXPECT_EQ(request.host, c.host);
    EXPECT_EQ(request.port, c.port);
    // Every shorter prefix is a valid beginning.
    for (size_t length = 0; length < c.bytes.size(); ++length) {
      EXPECT_EQ(ParseSocks5Request(c.bytes.substr(0, length)).status, ParseStatus::NeedMore) << length;
    }
  }
}

TEST(Socks5RequestTest, RefusesBadRequestsWithTheRightReply) {
  struct Case {
    const char* name;
    std::string bytes;
    bool sendReply;
    Socks5Reply reply;
  };
  // The rows with version 5 each carry one flaw in an otherwise complete request, so the reply can
  // be traced to it. The name with a NUL is given its length, since a plain literal would end at
  // the "a". A peer with another version gets no reply, as it would not be speaking SOCKS5.
  const Case cases[] = {
      {"BIND", Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), true, Socks5Reply::CommandNotSupported},
      {"UDP ASSOCIATE", Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), true, Socks5Reply::CommandNotSupported},
      {"an unknown address type", Bytes({5, 1, 0, 9, 1, 2, 3, 4, 0, 80}), true,
       Socks5Reply::AddressTypeNotSupported},
      {"a name of length 0", Bytes({5, 1, 0, 3, 0, 0, 80}), true, Socks5Reply::GeneralFailure},
      {"a name with a NUL", DomainRequest(std::string("a\0b", 3), 80), true, Socks5Reply::GeneralFailure},
      {"a name with a space", DomainRequest("a b", 80), true, Socks5Reply::GeneralFailure},
      {"a name with a line feed", DomainRequest("a\nb", 80), true, Socks5Reply::GeneralFailure},
      {"port 0", Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 0}), true, Socks5Reply::GeneralFailure},
      {"another version", Bytes({4, 1, 0, 80, 127, 0, 0, 1}), false, Socks5Reply::GeneralFailure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Socks5Request request = ParseSocks5Request(c.bytes);
    EXPECT_EQ(request.status, ParseStatus::Invalid);
    EXPECT_EQ(request.sendReply, c.sendReply);
    // Without a reply to send, the code in the row is a mere filler and is not compared.
    if (c.sendReply) {
      EXPECT_EQ(request.reply, c.reply);
    }
    EXPECT_FALSE(request.error.empty());
  }
}

TEST(Socks5RequestTest, RepliesAreTenBytesWithTheCode) {
  // After the version come the code, a reserved 0, address type 1, four address bytes and two port
  // bytes, all zero here: 10 in total.
  EXPECT_EQ(Socks5ReplyBytes(Socks5Reply::Succeeded), Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Socks5ReplyBytes(Socks5Reply::HostUnreachable), Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Socks5MethodSelection(true), Bytes({5, 0}));
  // 0xFF tells the client that none of its offered methods is acceptable, while 0 selects no
  // authentication.
  EXPECT_EQ(Socks5MethodSelection(false), Bytes({5, 0xFF}));
}

}  // namespace
}  // namespace proxyengine
