/*
 * Checks how text is sealed with a key from the key store or, when the store doesn't answer, from
 * a file under the config directory. Sealed data records which of the two supplied its key, and
 * opening it depends on that record, not on what is reachable at the moment. The tests switch the
 * fake store on and off between calls, so the order of those switches is part of each scenario.
 */
#include "common/data_protection.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/fake_key_store.h"
#include "support/session_bus.h"
#include "support/test_env.h"

namespace quorin::data_protection {
namespace {

// GoogleTest builds a new fixture for each test, so a key or a store count left by one test can't
// reach the next.
class DataProtectionTest : public ::testing::Test {
 protected:
  std::filesystem::path key_file() const { return home.config_dir() / "Quorin" / "data-protection.key"; }
  test::TempHome home;
  test::NoSessionBus no_bus;
  test::FakeKeyStore service;
};

TEST_F(DataProtectionTest, SecretServiceKeepsTheKeyAndNoFileIsWritten) {
  test::LogCapture log;
  auto first = protect("the secret text", service);
  auto second = protect("the secret text", service);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(service.stores(), 1);  // one key, created once
  EXPECT_NE(*first, *second);      // a fresh nonce every time
  EXPECT_TRUE(is_protected(*first));
  EXPECT_EQ(first->find("secret"), std::string::npos);
  EXPECT_EQ(unprotect(*first, service), std::string("the secret text"));
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_TRUE(log.lines().empty());
}

// Data protected by earlier versions must stay readable: the header's bytes never change.
TEST_F(DataProtectionTest, StoredHeaderKeepsItsBytes) {
  // The explicit length is needed because a C string would end at the leading zero. One zero, 16
  // characters, 01 and 00 fill offsets 0 to 18; the S at offset 19 marks a key that came from the
  // store.
  const std::string header("\0QUORIN-PROTECTED\x01\0S", 20);
  auto sealed = protect("text", service);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->substr(0, header.size()), header);
  // Dropping the zero before the S leaves 19 bytes, which must not pass as a header.
  EXPECT_FALSE(is_protected(std::string("\0QUORIN-PROTECTED\x01S", 19)));
}

TEST_F(DataProtectionTest, WithoutSecretServiceAPrivateKeyFileIsUsedWithOneWarning) {
  service.set_answers(false);
  test::LogCapture log;
  auto first = protect("one", service);
  auto second = protect("two", service);
  ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
  EXPECT_EQ(unprotect(*first, service), std::string("one"));
  EXPECT_EQ(unprotect(*second, service), std::string("two"));
  struct stat st;
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto lines = log.lines();
  // Captured after two protects and two unprotects, all with the file key, so the warning must not
  // repeat per call.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Warn);
  EXPECT_NE(lines[0].message.find("Secret Service 不可用"), std::string::npos) << lines[0].message;
  EXPECT_NE(lines[0].message.find(key_file().string()), std::string::npos) << lines[0].message;
}

TEST_F(DataProtectionTest, DataIsReadWithTheKeyThatProtectedIt) {
  service.set_answers(false);
  auto with_file_key = protect("file", service);
  ASSERT_TRUE(with_file_key);
  service.set_answers(true);  // the Secret Service appears later
  auto with_service_key = protect("service", service);
  ASSERT_TRUE(with_service_key);
  // The store answers by now, yet this text still needs the file key.
  EXPECT_EQ(unprotect(*with_file_key, service), std::string("file"));
  EXPECT_EQ(unprotect(*with_service_key, service), std::string("service"));

  service.set_answers(false);  // and goes away again
  // The key file still exists here, but it didn't seal this text, so the result must be the
  // store's error and not an attempt with the wrong key.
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
  // The 40-byte cut keeps the whole header and loses part of what follows; the JSON text has no
  // header at all.
  for (const std::string& bad : {flipped_body, other_source, sealed->substr(0, 40), std::string("{\"a\":1}")}) {
    EXPECT_FALSE(unprotect(bad, service));
  }
}

TEST_F(DataProtectionTest, DamagedKeyFileIsReportedNotReplaced) {
  service.set_answers(false);
  // Five bytes instead of 32. Writing a new key over the file would make anything sealed with the
  // old one unreadable for good, so the content must survive the failed call.
  test::write_text(key_file(), "short");
  auto sealed = protect("x", service);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().starts_with("密钥文件已损坏: ")) << sealed.error();
  EXPECT_EQ(test::read_text(key_file()), "short");
}

TEST_F(DataProtectionTest, RealSecretServiceIsNotAskedWithoutASessionBus) {
  auto found = secret_service()->lookup();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "no D-Bus session bus");
}

}  // namespace
}  // namespace quorin::data_protection
