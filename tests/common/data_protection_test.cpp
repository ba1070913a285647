#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "common/data_protection.h"
#include "support/session_bus.h"
#include "support/test_env.h"

namespace quorin::data_protection {
namespace {

class FakeKeyStore : public KeyStore {
 public:
  std::expected<std::optional<std::string>, std::string> lookup() override {
    if (!answers) return std::unexpected(std::string("The name org.freedesktop.secrets was not provided"));
    return key;
  }
  std::expected<void, std::string> store(std::string_view k) override {
    if (!answers) return std::unexpected(std::string("The name org.freedesktop.secrets was not provided"));
    key = std::string(k);
    ++stores;
    return {};
  }
  bool answers = true;
  std::optional<std::string> key;
  int stores = 0;
};

class DataProtectionTest : public ::testing::Test {
 protected:
  std::filesystem::path key_file() const { return home.config_dir() / "Quorin" / "data-protection.key"; }
  test::TempHome home;
  test::NoSessionBus no_bus;
  FakeKeyStore service;
};

TEST_F(DataProtectionTest, SecretServiceKeepsTheKeyAndNoFileIsWritten) {
  test::LogCapture log;
  auto first = protect("the secret text", service);
  auto second = protect("the secret text", service);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(service.stores, 1);  // one key, created once
  EXPECT_NE(*first, *second);    // a fresh nonce every time
  EXPECT_TRUE(is_protected(*first));
  EXPECT_EQ(first->find("secret"), std::string::npos);
  EXPECT_EQ(unprotect(*first, service), std::string("the secret text"));
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DataProtectionTest, WithoutSecretServiceAPrivateKeyFileIsUsedWithOneWarning) {
  service.answers = false;
  test::LogCapture log;
  auto first = protect("one", service);
  auto second = protect("two", service);
  ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
  EXPECT_EQ(unprotect(*first, service), std::string("one"));
  EXPECT_EQ(unprotect(*second, service), std::string("two"));
  struct stat st;
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Warn);
  EXPECT_NE(lines[0].message.find("Secret Service 不可用"), std::string::npos) << lines[0].message;
  EXPECT_NE(lines[0].message.find(key_file().string()), std::string::npos) << lines[0].message;
}

TEST_F(DataProtectionTest, DataIsReadWithTheKeyThatProtectedIt) {
  service.answers = false;
  auto with_file_key = protect("file", service);
  ASSERT_TRUE(with_file_key);
  service.answers = true;  // the Secret Service appears later
  auto with_service_key = protect("service", service);
  ASSERT_TRUE(with_service_key);
  EXPECT_EQ(unprotect(*with_file_key, service), std::string("file"));
  EXPECT_EQ(unprotect(*with_service_key, service), std::string("service"));

  service.answers = false;  // and goes away again
  auto unreadable = unprotect(*with_service_key, service);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Secret Service 不可用: ")) << unreadable.error();
}

TEST_F(DataProtectionTest, DamageIsDetected) {
  auto sealed = protect("payload", service);
  ASSERT_TRUE(sealed);
  const size_t source_at = 19;  // after the magic
  std::string flipped_body = *sealed;
  flipped_body.back() ^= 1;
  std::string other_source = *sealed;
  other_source[source_at] = 'F';
  for (const std::string& bad : {flipped_body, other_source, sealed->substr(0, 40), std::string("{\"a\":1}")}) {
    EXPECT_FALSE(unprotect(bad, service));
  }
}

TEST_F(DataProtectionTest, DamagedKeyFileIsReportedNotReplaced) {
  service.answers = false;
  test::write_text(key_file(), "short");
  auto sealed = protect("x", service);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().starts_with("密钥文件已损坏: ")) << sealed.error();
  EXPECT_EQ(test::read_text(key_file()), "short");
}

TEST_F(DataProtectionTest, RealSecretServiceIsNotAskedWithoutASessionBus) {
  auto found = secret_service().lookup();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "no D-Bus session bus");
}

// A private session bus with gnome-keyring's Secret Service on it, for the life of the
// object. The keyring files go below the test's HOME.
class PrivateKeyring {
 public:
  PrivateKeyring() {
    FILE* out = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
    if (!out) return;
    char address[512] = {0};
    char pid[64] = {0};
    const bool read = std::fgets(address, sizeof address, out) && std::fgets(pid, sizeof pid, out);
    ::pclose(out);
    if (!read) return;
    bus_pid_ = std::atoi(pid);
    std::string a(address);
    while (!a.empty() && a.back() == '\n') a.pop_back();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
    started_ = std::system("printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize "
                           ">/dev/null 2>&1") == 0;
  }
  ~PrivateKeyring() {
    // The keyring daemon leaves when its bus goes away.
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  bool started() const { return started_; }

 private:
  pid_t bus_pid_ = -1;
  bool started_ = false;
};

bool on_path(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

TEST(SecretService, RealServiceKeepsTheKeyAndNoFileIsWritten) {
  if (!on_path("dbus-daemon") || !on_path("gnome-keyring-daemon")) GTEST_SKIP() << "no gnome-keyring here";
  test::TempHome home;
  test::NoSessionBus no_bus;
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.started());
  // Wait until the service has taken its name on the bus.
  bool answers = false;
  for (int i = 0; i < 100 && !answers; ++i) {
    answers = secret_service().lookup().has_value();
    if (!answers) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(answers);

  test::LogCapture log;
  auto sealed = protect("hello");
  ASSERT_TRUE(sealed) << sealed.error();
  auto key = secret_service().lookup();
  ASSERT_TRUE(key && *key);
  EXPECT_EQ((*key)->size(), 32u);
  EXPECT_EQ(unprotect(*sealed), std::string("hello"));
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "Quorin" / "data-protection.key"));
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace quorin::data_protection
