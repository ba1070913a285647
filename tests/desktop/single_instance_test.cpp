#include "desktop/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "support/test_env.h"

namespace quorin::desktop {
namespace {

using Message = SingleInstance::Message;

// Sends `text` to the socket in `dir` as a peer of our own user, then hangs up.
void send_raw(const std::filesystem::path& dir, const std::string& text) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / "quorin.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Runs the default main context until `count` messages arrived, or for a while when they do
// not come.
void pump(const std::vector<Message>& messages, std::size_t count) {
  for (int i = 0; i < 100 && messages.size() < count; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(InstanceMessageTest, OnlyTheTwoMessagesAreRead) {
  const struct {
    std::string text;
    std::optional<Message> message;
  } cases[] = {
      {"show\n", Message::Show},
      {"show", Message::Show},
      {"toggle\n", Message::Toggle},
      {"toggle", Message::Toggle},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"toggle\nshow\n", std::nullopt},
      {"TOGGLE\n", std::nullopt},
      {" toggle\n", std::nullopt},
      {"toggle\n\n", std::nullopt},
      {std::string("toggle\0\n", 8), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_instance_message(c.text), c.message) << c.text;
}

// A later launch's show and toggle reach the first instance apart, whatever else a peer
// sends in between.
TEST(SingleInstanceTest, LaterLaunchesTellShowFromToggle) {
  test::TempHome home;
  const auto dir = home.home();
  auto primary = SingleInstance::acquire(dir);
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);
  std::vector<Message> messages;
  primary->listen([&](Message m) { messages.push_back(m); });

  auto toggle = SingleInstance::acquire(dir, Message::Toggle);
  EXPECT_EQ(toggle->role(), SingleInstance::Role::Secondary);
  EXPECT_TRUE(toggle->delivered());
  pump(messages, 1);
  EXPECT_EQ(messages, std::vector<Message>{Message::Toggle});

  send_raw(dir, "reboot\n");
  send_raw(dir, std::string(4096, 't'));
  send_raw(dir, "");
  auto show = SingleInstance::acquire(dir);
  EXPECT_TRUE(show->delivered());
  pump(messages, 2);
  EXPECT_EQ(messages, (std::vector<Message>{Message::Toggle, Message::Show}));

  // A message cut short by its peer is ignored.
  send_raw(dir, "tog");
  pump(messages, 3);
  EXPECT_EQ(messages.size(), 2u);
}

// A launch while the first instance still starts (its windows not made, nobody listening yet)
// is taken, and answered once the first instance listens.
TEST(SingleInstanceTest, ALaunchDuringTheFirstInstancesStartIsAnsweredOnceItListens) {
  test::TempHome home;
  const auto dir = home.home();
  auto primary = SingleInstance::acquire(dir);
  ASSERT_EQ(primary->role(), SingleInstance::Role::Primary);

  auto toggle = SingleInstance::acquire(dir, Message::Toggle);
  EXPECT_EQ(toggle->role(), SingleInstance::Role::Secondary);
  EXPECT_TRUE(toggle->delivered());

  std::vector<Message> messages;
  primary->listen([&](Message m) { messages.push_back(m); });
  pump(messages, 1);
  EXPECT_EQ(messages, std::vector<Message>{Message::Toggle});
}

TEST(SingleInstanceTest, ALaunchWithoutAFirstInstanceDeliversNothing) {
  test::TempHome home;
  auto alone = SingleInstance::acquire(home.home(), Message::Toggle);
  EXPECT_EQ(alone->role(), SingleInstance::Role::Primary);
  EXPECT_FALSE(alone->delivered());
}

}  // namespace
}  // namespace quorin::desktop
