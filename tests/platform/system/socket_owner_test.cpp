/*
 * Checks that a TCP connection is traced to the uid that owns its local end, by matching both ends
 * against the kernel's socket tables. Fixed table text exercises the parser case by case; real
 * loopback connections made by this process then check the live lookup and the parser on the same
 * sockets. The order of the two endpoints matters: the local one comes first, and swapping them
 * asks about the other side.
 */
#include "platform/system/socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.h"

namespace quorin::platform::system {
namespace {

SocketEndpoint end(std::string_view address, int port) {
  auto parsed = socket_endpoint(address, port);
  EXPECT_TRUE(parsed) << address;
  return parsed.value_or(SocketEndpoint{});
}

TEST(SocketOwnerTest, EndpointsFromNumericAddresses) {
  // An IPv4 address and its IPv4-mapped IPv6 form must give one endpoint, because an IPv6 socket
  // talking to an IPv4 listener is listed in the mapped form.
  EXPECT_EQ(end("127.0.0.1", 36058), end("::ffff:127.0.0.1", 36058));
  EXPECT_NE(end("127.0.0.1", 36058), end("::1", 36058));
  EXPECT_EQ(end("::1", 1).address[15], 1);
  // A port must fit 16 bits, so 65535 is the highest possible and 65536 is refused. A host name is
  // refused even where it would resolve.
  for (const auto& [address, port] : std::vector<std::pair<std::string, int>>{
           {"localhost", 1}, {"", 1}, {"127.0.0.1:80", 1}, {"127.0.0.1", -1}, {"127.0.0.1", 65536}}) {
    EXPECT_FALSE(socket_endpoint(address, port)) << address << " " << port;
  }
}

// As the kernel writes the tables on a little-endian machine: each 32-bit word of an address
// is printed as a number, so 127.0.0.1 reads 0100007F, and "7F000001" is 1.0.0.127.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:8CDA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1001 1 "
    "0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:8CDA 0100007F:D0E6 01 00000000:00000000 00:00000000 00000000     0        0 1002 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:D0E6 0100007F:8CDA 01 00000000:00000000 00:00000000 00000000  1001        0 1003 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   3: 7F000001:D0E7 7F000001:8CDA 01 00000000:00000000 00:00000000 00000000  1004        0 1004 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   4: 0100007F:D0E8 0100007F:8CDA 06 00000000:00000000 03:00001770 00000000     0        0 0 3 "
    "0000000000000000\n"
    "   5: 0100007F:D0E9 0100007F:8CDA 01 00000000:00000000 00:00000000 00000000  1005        0 1005 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   6: 0100007F:D0E9 0100007F:8CDA 01 00000000:00000000 00:00000000 00000000  1006        0 1006 1 "
    "0000000000000000 20 4 30 10 -1\n"
    "   7: 0100007F:D0EA 0100007F:8CDA\n"
    "   8: 0100007G:D0EB 0100007F:8CDA 01 00000000:00000000 00:00000000 00000000  1008        0 1008 1\n"
    "garbage\n";

// Each address is four words printed as in the IPv4 table: the bytes 20 01 0D B8 read B80D0120,
// and a final 00 00 00 01 reads 01000000. Ports are plain hexadecimal, so 0050 is 80. The last
// line has no newline, and its owner must still be found.
constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:8CDA 01 00000000:00000000 "
    "00:00000000 00000000  1002        0 2001 1 0000000000000000 20 4 30 10 -1\n"
    "   1: 00000000000000000000000001000000:1388 00000000000000000000000001000000:1770 01 00000000:00000000 "
    "00:00000000 00000000  1003        0 2002 1 0000000000000000 20 4 30 10 -1\n"
    "   2: B80D0120000000000000000001000000:0050 B80D0120000000000000000002000000:C350 01 00000000:00000000 "
    "00:00000000 00000000  1007        0 2003 1 0000000000000000 20 4 30 10 -1";

TEST(SocketOwnerTest, TheLineWithBothEndsNamesTheOwner) {
  struct Case {
    std::string_view table;
    SocketEndpoint local;
    SocketEndpoint remote;
    // No value means nobody can be named, which must stay distinct from uid 0, a real owner.
    std::optional<uid_t> owner;
    const char* what;
  };
  // In hexadecimal 53478 is D0E6 and 36058 is 8CDA. Rows 1 and 2 are the two ends of one
  // connection, so the first case matches row 2 and gets 1001, while the swapped query matches row
  // 1 and gets 0. Rows 5 and 6 share their ends but carry uids 1005 and 1006, so neither is
  // believed.
  const std::vector<Case> cases = {
      {kTcp, end("127.0.0.1", 53478), end("127.0.0.1", 36058), 1001, "the client's end, not the server's"},
      {kTcp, end("127.0.0.1", 36058), end("127.0.0.1", 53478), 0, "the server's own end"},
      {kTcp, end("127.0.0.1", 53478), end("127.0.0.1", 36059), std::nullopt, "another remote port"},
      {kTcp, end("127.0.0.2", 53478), end("127.0.0.1", 36058), std::nullopt, "another local address"},
      {kTcp, end("127.0.0.1", 53479), end("127.0.0.1", 36058), std::nullopt, "7F000001 is not 127.0.0.1"},
      {kTcp, end("1.0.0.127", 53479), end("1.0.0.127", 36058), 1004, "7F000001 is 1.0.0.127"},
      {kTcp, end("127.0.0.1", 53480), end("127.0.0.1", 36058), std::nullopt, "TIME_WAIT names uid 0"},
      {kTcp, end("127.0.0.1", 53481), end("127.0.0.1", 36058), std::nullopt, "two lines disagree"},
      {kTcp, end("127.0.0.1", 53482), end("127.0.0.1", 36058), std::nullopt, "a cut-off line"},
      {kTcp, end("127.0.0.1", 53483), end("127.0.0.1", 36058), std::nullopt, "not hexadecimal"},
      {kTcp6, end("127.0.0.1", 40000), end("127.0.0.1", 36058), 1002, "IPv4 on an IPv6 socket"},
      {kTcp6, end("::1", 5000), end("::1", 6000), 1003, "IPv6 loopback"},
      {kTcp6, end("::1", 6000), end("::1", 5000), std::nullopt, "IPv6 ends swapped"},
      {kTcp6, end("2001:db8::1", 80), end("2001:db8::2", 50000), 1007, "the byte order of each IPv6 word"},
      {kTcp6, end("127.0.0.1", 53478), end("127.0.0.1", 36058), std::nullopt, "the IPv4 table's socket"},
  };
  for (const Case& c : cases) EXPECT_EQ(find_socket_owner(c.table, c.local, c.remote), c.owner) << c.what;
}

// A listener on 127.0.0.1 and a connected client of the given family, made by this process.
struct LoopbackConnection {
  explicit LoopbackConnection(int family) {
    listener.reset(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0, so bind picks a free one, and getsockname must run before the port is
    // used.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener.get(), 1), 0);
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    server = end("127.0.0.1", ntohs(addr.sin_port));

    client.reset(::socket(family, SOCK_STREAM, 0));
    sockaddr_storage to{};
    socklen_t to_len = 0;
    if (family == AF_INET) {
      std::memcpy(&to, &addr, sizeof(addr));
      to_len = sizeof(addr);
    } else {
      auto& six = reinterpret_cast<sockaddr_in6&>(to);
      six.sin6_family = AF_INET6;
      six.sin6_port = addr.sin_port;
      // The server's 16 bytes are the IPv4-mapped address, which lets an IPv6 socket reach the
      // IPv4 listener.
      std::memcpy(&six.sin6_addr, server.address.data(), 16);
      to_len = sizeof(six);
    }
    // One thread can play both sides: the kernel completes the handshake while the connection
    // waits in the listen queue, so connect returns before accept is called.
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), to_len), 0);
    accepted.reset(::accept(listener.get(), nullptr, nullptr));

    sockaddr_storage mine{};
    socklen_t mine_len = sizeof(mine);
    ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&mine), &mine_len);
    const uint16_t port = ntohs(reinterpret_cast<sockaddr_in&>(mine).sin_port);  // same offset in both
    peer = end("127.0.0.1", port);
  }

  UniqueFd listener, client, accepted;
  SocketEndpoint server, peer;
};

TEST(SocketOwnerTest, ThisProcessOwnsItsOwnConnections) {
  // The kernel lists a socket by its own family, so the IPv6 client appears in the second table
  // although it talks to an IPv4 address.
  for (const auto& [family, table] : {std::pair{AF_INET, "/proc/net/tcp"}, std::pair{AF_INET6, "/proc/net/tcp6"}}) {
    LoopbackConnection connection(family);
    EXPECT_EQ(socket_owner_uid(connection.peer, connection.server), ::geteuid()) << table;
    // The same socket as the kernel's table lists it.
    auto text = read_file(table);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(find_socket_owner(*text, connection.peer, connection.server), ::geteuid()) << table;
  }
  // Neither the listener on the local end nor a socket its owner has closed names anyone.
  LoopbackConnection connection(AF_INET);
  // A listener's row has an all-zero remote end, so matching on the local end alone would name
  // this process here.
  EXPECT_EQ(socket_owner_uid(connection.server, end("127.0.0.3", 1)), std::nullopt);
  EXPECT_EQ(socket_owner_uid(end("127.0.0.3", 1), connection.server), std::nullopt);
  // The client closes first, so its end is the one left in TIME_WAIT, where the table shows uid 0;
  // the answer must be nobody, not root.
  connection.client.reset();
  connection.accepted.reset();
  EXPECT_EQ(socket_owner_uid(connection.peer, connection.server), std::nullopt);
}

}  // namespace
}  // namespace quorin::platform::system
