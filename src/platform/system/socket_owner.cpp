#include "platform/system/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>
#include <cstring>
#include <vector>

#include "common/files.h"

namespace quorin::platform::system {
namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool is_mapped_ipv4(const SocketEndpoint& end) {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), end.address.begin());
}

// `four` is an IPv4 address as it lies in memory (network order).
std::array<uint8_t, 16> mapped_ipv4(const uint8_t* four) {
  std::array<uint8_t, 16> address{};
  std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin());
  std::memcpy(address.data() + 12, four, 4);
  return address;
}

std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at > start) words.push_back(line.substr(start, at - start));
  }
  return words;
}

template <typename T>
std::optional<T> whole_number(std::string_view text, int base) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "0100007F:8CDA" (IPv4) or 32 hexadecimal digits and a port (IPv6). The kernel prints each
// 32-bit word of the address as a number in the machine's own byte order, the port as a
// plain number.
std::optional<SocketEndpoint> proc_endpoint(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = text.substr(0, colon);
  const std::string_view port_hex = text.substr(colon + 1);
  if ((hex.size() != 8 && hex.size() != 32) || port_hex.size() != 4) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  for (size_t word = 0; word < hex.size() / 8; ++word) {
    const auto value = whole_number<uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(bytes.data() + word * 4, &*value, 4);
  }
  const auto port = whole_number<uint16_t>(port_hex, 16);
  if (!port) return std::nullopt;
  return SocketEndpoint{hex.size() == 8 ? mapped_ipv4(bytes.data()) : bytes, *port};
}

// A socket that no process holds any longer (in TIME_WAIT, half-open, orphaned) has inode 0,
// and the kernel gives it uid 0 whoever made it: it names no owner.
constexpr uint64_t kNoInode = 0;

// The kernel's answer about one socket, when it gave one.
struct DiagAnswer {
  std::optional<uid_t> owner;
};

SocketEndpoint diag_endpoint(uint8_t family, const __be32* address, __be16 port) {
  std::array<uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), address, family == AF_INET ? 4 : 16);
  return SocketEndpoint{family == AF_INET ? mapped_ipv4(bytes.data()) : bytes, ntohs(port)};
}

// Asks NETLINK_SOCK_DIAG for the one socket with these ends. None when the kernel has no
// socket diagnostics or reports an error (which is also how it says that none matched).
std::optional<DiagAnswer> ask_socket_diag(const SocketEndpoint& local, const SocketEndpoint& remote) {
  UniqueFd netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!netlink.valid()) return std::nullopt;
  // The kernel answers while it takes the request; the limit only guards against a reply
  // that never comes.
  const timeval limit{1, 0};
  ::setsockopt(netlink.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& request = message.request;
  const bool ipv4 = is_mapped_ipv4(local) && is_mapped_ipv4(remote);
  request.sdiag_family = ipv4 ? AF_INET : AF_INET6;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(local.port);
  request.id.idiag_dport = htons(remote.port);
  if (ipv4) {
    std::memcpy(request.id.idiag_src, local.address.data() + 12, 4);
    std::memcpy(request.id.idiag_dst, remote.address.data() + 12, 4);
  } else {
    std::memcpy(request.id.idiag_src, local.address.data(), 16);
    std::memcpy(request.id.idiag_dst, remote.address.data(), 16);
  }
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.get(), &message, sizeof(message), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) != static_cast<ssize_t>(sizeof(message))) {
    return std::nullopt;
  }

  alignas(nlmsghdr) char reply[8192];
  const ssize_t got = ::recv(netlink.get(), reply, sizeof(reply), 0);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len > static_cast<size_t>(got) ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // The lookup falls back to a listening socket on the local end; only the exact pair counts.
  if (diag_endpoint(found->idiag_family, found->id.idiag_src, found->id.idiag_sport) != local ||
      diag_endpoint(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport) != remote) {
    return DiagAnswer{};
  }
  if (found->idiag_inode == kNoInode) return DiagAnswer{};
  return DiagAnswer{found->idiag_uid};
}

}  // namespace

std::optional<SocketEndpoint> socket_endpoint(std::string_view address, int port) {
  if (port < 0 || port > 0xffff) return std::nullopt;
  const std::string text(address);
  SocketEndpoint end;
  end.port = static_cast<uint16_t>(port);
  in_addr four{};
  if (::inet_pton(AF_INET, text.c_str(), &four) == 1) {
    end.address = mapped_ipv4(reinterpret_cast<const uint8_t*>(&four));
    return end;
  }
  if (::inet_pton(AF_INET6, text.c_str(), end.address.data()) == 1) return end;
  return std::nullopt;
}

std::optional<uid_t> find_socket_owner(std::string_view table, const SocketEndpoint& local,
                                       const SocketEndpoint& remote) {
  // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
  constexpr size_t kLocal = 1, kRemote = 2, kUid = 7, kInode = 9;
  std::optional<uid_t> owner;
  bool disagree = false;
  while (!table.empty()) {
    const size_t eol = table.find('\n');
    const std::string_view line = table.substr(0, eol);
    table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
    const auto words = split_words(line);
    if (words.size() <= kInode) continue;
    if (proc_endpoint(words[kLocal]) != local || proc_endpoint(words[kRemote]) != remote) continue;
    const auto uid = whole_number<uid_t>(words[kUid], 10);
    const auto inode = whole_number<uint64_t>(words[kInode], 10);
    if (!uid || !inode || *inode == kNoInode) continue;
    if (owner && *owner != *uid) disagree = true;
    owner = uid;
  }
  if (disagree) return std::nullopt;
  return owner;
}

std::optional<uid_t> socket_owner_uid(const SocketEndpoint& local, const SocketEndpoint& remote) {
  if (auto answer = ask_socket_diag(local, remote)) return answer->owner;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto table = read_file(path);
    if (!table) continue;
    if (auto owner = find_socket_owner(*table, local, remote)) return owner;
  }
  return std::nullopt;
}

}  // namespace quorin::platform::system
