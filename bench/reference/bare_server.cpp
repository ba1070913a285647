// A bare cpp-httplib server, the floor of the MCP endpoint: the same library, loopback
// listener and socket settings (SO_REUSEADDR alone, TCP_NODELAY, a listen queue of SOMAXCONN),
// answering a POST to "/message" with one of two answers read from files at start: the
// answer of LIST_FILE when the body asks for "tools/list", else the answer of CALL_FILE.
// Prints its port, then serves until its standard input closes.
//
//   bare_server LIST_FILE CALL_FILE
#include <httplib.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Listening again on the bound socket widens the library's queue of 5.
class Server : public httplib::Server {
 public:
  bool widen_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bare_server LIST_FILE CALL_FILE\n");
    return 2;
  }
  const std::string list = read_file(argv[1]);
  const std::string call = read_file(argv[2]);
  if (list.empty() || call.empty()) {
    std::fprintf(stderr, "bare_server: an answer file is missing or empty\n");
    return 1;
  }
  Server server;
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server.set_tcp_nodelay(true);
  server.Post("/message", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body.find("\"tools/list\"") != std::string::npos ? list : call, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0 || !server.widen_backlog()) {
    std::fprintf(stderr, "bare_server: cannot listen\n");
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  serving.join();
  return 0;
}
