#include "proxy/internal/proxy_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += char(b);
  return out;
}

u9_address byIp(const char* dotted, uint16_t port) { return u9_address(inet_addr(dotted), port); }

u9_address byName(const char* name, uint16_t port) {
  u9_address a;
  a.set_host(name);
  a.set_port(port);
  return a;
}

}  // namespace

TEST(Socks4Request, WireBytes) {
  u9_address resolved_name = byIp("127.0.0.1", 80);
  resolved_name.set_host("localhost");
  struct Row {
    const char* name;
    u9_address target;
    bool bind;
    std::string wire;
  } rows[] = {
      {"address without name", byIp("10.0.0.1", 4661), false,
       bytes({0x04, 0x01, 0x12, 0x35, 0x0A, 0x00, 0x00, 0x01, 0x00})},
      {"4A form for a name", byName("ab", 4661), false,
       bytes({0x04, 0x01, 0x12, 0x35, 0x00, 0x00, 0x00, 0x01, 0x00, 0x61, 0x62, 0x00})},
      {"dotted text is an address", u9_address("10.0.0.1", 4661), false,
       bytes({0x04, 0x01, 0x12, 0x35, 0x0A, 0x00, 0x00, 0x01, 0x00})},
      {"name resolved locally travels as its address", resolved_name, false,
       bytes({0x04, 0x01, 0x00, 0x50, 0x7F, 0x00, 0x00, 0x01, 0x00})},
      {"bind asks for port 0", byIp("0.0.0.0", 4662), true,
       bytes({0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(socks4Request(row.target, row.bind), row.wire);
  }
}

TEST(Socks4Reply, GrantedRepliesGiveTheReportedAddress) {
  struct Row {
    const char* name;
    std::string reply;
    bool granted;
  } rows[] = {
      {"version 0 granted", bytes({0, 90, 0x1F, 0x90, 192, 168, 1, 2}), true},
      {"version 4 granted", bytes({4, 90, 0x1F, 0x90, 192, 168, 1, 2}), true},
      {"rejected (91)", bytes({0, 91, 0, 0, 0, 0, 0, 0}), false},
      {"wrong version byte", bytes({5, 90, 0, 0, 0, 0, 0, 0}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    u9_address target = byName("ab", 1);
    EXPECT_EQ(socks4Accept(reinterpret_cast<const uint8_t*>(row.reply.data()), target), row.granted);
    if (row.granted) {
      EXPECT_EQ(target.ip(), inet_addr("192.168.1.2"));
      EXPECT_EQ(target.port(), 8080);
    }
  }
}

TEST(Socks5Request, GreetingOffersNoAuthAndUserPassword) {
  EXPECT_EQ(socks5Greeting(), bytes({0x05, 0x02, 0x00, 0x02}));
}

TEST(Socks5Request, UserPasswordSubNegotiation) {
  EXPECT_EQ(socks5AuthRequest("user", "pw"), bytes({0x01, 0x04, 'u', 's', 'e', 'r', 0x02, 'p', 'w'}));
  std::string longest(255, 'u');
  ASSERT_TRUE(socks5AuthRequest(longest, "p"));
  EXPECT_EQ(socks5AuthRequest(longest, "p")->size(), 3u + 255 + 1);

  struct Row {
    const char* name;
    std::string user;
    std::string password;
  } refused[] = {
      {"user name of 256 bytes", std::string(256, 'u'), "pw"},
      {"password of 256 bytes", "user", std::string(256, 'p')},
      {"no user name", "", "pw"},
      {"no password", "user", ""},
  };
  for (const Row& row : refused) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(socks5AuthRequest(row.user, row.password));
  }
}

TEST(Socks5Request, WireBytes) {
  struct Row {
    const char* name;
    u9_address target;
    bool bind;
    std::string wire;
  } rows[] = {
      {"IPv4 address", byIp("10.0.0.1", 4661), false,
       bytes({0x05, 0x01, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x01, 0x12, 0x35})},
      {"host name, resolved by the proxy", byName("ab", 4661), false,
       bytes({0x05, 0x01, 0x00, 0x03, 0x02, 'a', 'b', 0x12, 0x35})},
      {"dotted text from resolve() goes as an address", byName("10.0.0.1", 4661), false,
       bytes({0x05, 0x01, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x01, 0x12, 0x35})},
      {"bind", byIp("0.0.0.0", 0), true,
       bytes({0x05, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(socks5Request(row.target, row.bind));
    EXPECT_EQ(*socks5Request(row.target, row.bind), row.wire);
  }
  EXPECT_FALSE(socks5Request(byName(std::string(256, 'h').c_str(), 80), false));
}

TEST(Socks5Reply, OnlyASuccessWithAnIpv4AddressIsAccepted) {
  struct Row {
    const char* name;
    std::string header;
    bool ok;
  } rows[] = {
      {"success", bytes({5, 0, 0, 1}), true},
      {"general failure", bytes({5, 1, 0, 1}), false},
      {"connection refused", bytes({5, 5, 0, 1}), false},
      {"wrong version", bytes({4, 0, 0, 1}), false},
      {"domain address type", bytes({5, 0, 0, 3}), false},
      {"IPv6 address type", bytes({5, 0, 0, 4}), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(socks5ReplyHeaderOk(reinterpret_cast<const uint8_t*>(row.header.data())), row.ok);
  }
  std::string reply = bytes({5, 0, 0, 1, 10, 1, 2, 3, 0x04, 0xD2});
  u9_address target = byName("ab", 1);
  socks5TakeAddress(reinterpret_cast<const uint8_t*>(reply.data()), target);
  EXPECT_EQ(target.ip(), inet_addr("10.1.2.3"));
  EXPECT_EQ(target.port(), 1234);
}

TEST(HttpsConnectRequest, WithoutUserEndsWithTheEmptyLineAndNoAuthorisation) {
  EXPECT_EQ(httpsConnectRequest(byName("ab", 4661), "", "secret"),
            "CONNECT ab:4661 HTTP/1.0\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\n"
            "Host: ab\r\n"
            "Content-Length: 0\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "Pragma: no-cache\r\n"
            "\r\n");
}

TEST(HttpsConnectRequest, WithUserCarriesBasicAuthorisation) {
  EXPECT_EQ(httpsConnectRequest(byIp("10.0.0.1", 443), "Aladdin", "open sesame"),
            "CONNECT 10.0.0.1:443 HTTP/1.0\r\n"
            "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 98)\r\n"
            "Host: \r\n"
            "Content-Length: 0\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "Pragma: no-cache\r\n"
            "Proxy-authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
            "\r\n");
}

TEST(HttpsReply, HeaderEndAndStatusCode) {
  struct Row {
    const char* name;
    const char* reply;
    bool complete;
    int status;
  } rows[] = {
      {"CR LF lines", "HTTP/1.0 200 Connection established\r\nProxy-agent: x\r\n\r\n", true, 200},
      {"bare line feeds", "HTTP/1.1 407 Proxy Authentication Required\n\n", true, 407},
      {"header still open", "HTTP/1.0 200 OK\r\nProxy-agent: x\r\n", false, 200},
      {"status line alone", "HTTP/1.0 200 OK\r\n", false, 200},
      {"no status number", "garbage\r\n\r\n", true, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(httpHeaderComplete(row.reply), row.complete);
    EXPECT_EQ(httpStatusCode(row.reply), row.status);
  }
}
