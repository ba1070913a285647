#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// Who owns a TCP socket of this machine: the uid that created it, as the kernel records it.
// A loopback server asks this about the far end of a connection, whose local end is the
// peer's address and whose remote end is the server's own.
namespace quorin::platform::system {

// One end of a TCP connection. The address is kept in IPv6 form, an IPv4 address as
// ::ffff:a.b.c.d, so that an IPv4 socket and an IPv6 socket talking IPv4 compare alike.
struct SocketEndpoint {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;

  bool operator==(const SocketEndpoint&) const = default;
};

// The endpoint of a numeric address ("127.0.0.1", "::1", "::ffff:127.0.0.1") and a port;
// none for any other text or a port outside 0..65535.
std::optional<SocketEndpoint> socket_endpoint(std::string_view address, int port);

// The uid in the line of a /proc/net/tcp or /proc/net/tcp6 text whose local end is `local`
// and whose remote end is `remote`. Lines in TIME_WAIT are passed over: the kernel lists them
// under uid 0 whoever owned the socket. None when no line matches or the matches disagree.
std::optional<uid_t> find_socket_owner(std::string_view table, const SocketEndpoint& local,
                                       const SocketEndpoint& remote);

// The owner of the socket whose local end is `local` and remote end `remote`, or none when
// no such socket can be found. Asks the kernel's socket diagnostics for that one socket (a
// few microseconds); only where they are missing or find nothing are /proc/net/tcp and
// /proc/net/tcp6 read, for which the kernel walks its whole connection table (milliseconds).
// Any thread.
std::optional<uid_t> socket_owner_uid(const SocketEndpoint& local, const SocketEndpoint& remote);

}  // namespace quorin::platform::system
