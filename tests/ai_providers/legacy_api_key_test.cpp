/*
 * Checks how stored API keys are decrypted, whether sealed with the key of derive_current_key() or
 * with the one derived from a machine id. decrypt_api_key tries the current key first and the
 * legacy key after it; the flag in its result says that the legacy key fitted and the text needs
 * migration. encrypt_blob builds the inputs and machine() supplies a chosen machine id, so the
 * results do not depend on the host. MachineIdTest alone reads the real id.
 */
#include "ai_providers/legacy_api_key.h"

#include <gtest/gtest.h>

#include "common/aes_gcm.h"
#include "common/base64.h"
#include "support/test_env.h"

namespace quorin::ai_providers {
namespace {

// Twelve bytes, the usual nonce length of AES-GCM. A fixed value keeps the inputs the same from
// run to run.
const std::string kNonce = "0123456789ab";

// What an older version wrote: Base64 of nonce ‖ ciphertext ‖ tag.
std::string encrypt_blob(const CipherKey& key, std::string_view plaintext) {
  auto sealed = aes_gcm::seal(key, kNonce, plaintext);
  EXPECT_TRUE(sealed);
  return base64::encode(kNonce + *sealed);
}

// The id is captured by value, so the reader stays valid after the argument is gone.
MachineIdReader machine(std::string id) {
  return [id] { return std::expected<std::string, std::string>(id); };
}

TEST(DecryptApiKeyTest, KeysOfBothGenerationsDecrypt) {
  test::LogCapture log;
  auto current = decrypt_api_key(encrypt_blob(derive_current_key(), "sk-当前"), machine("machine-a"));
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(*current, (DecryptedApiKey{"sk-当前", false}));
  // A key in the current form logs nothing; the migration line belongs to the legacy path.
  EXPECT_TRUE(log.lines().empty());

  auto legacy = decrypt_api_key(encrypt_blob(derive_legacy_key("machine-a"), "sk-legacy"), machine("machine-a"));
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(*legacy, (DecryptedApiKey{"sk-legacy", true}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Info);
  EXPECT_EQ(lines[0].target, "quorin_lib::crypto_utils");
  EXPECT_EQ(lines[0].message, "[加密迁移] 使用旧密钥解密成功，需要迁移到新格式");
}

TEST(DecryptApiKeyTest, FailuresComeFromTheLegacyAttempt) {
  const std::string other_machine = encrypt_blob(derive_legacy_key("machine-b"), "sk-legacy");
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue it, so this input decrypts correctly
  // and is refused afterwards as text.
  const std::string not_utf8 = encrypt_blob(derive_legacy_key("machine-a"), "\xC3\x28");
  struct Case {
    std::string input;
    std::string error;
  };
  // The lengths sit on the limits. 11 bytes are less than the 12 of the nonce and count as too
  // short; 12 pass that check but leave no tag; 27 leave 15, one less than a 16-byte tag. The last
  // two get the same error as a key that does not fit. The @ is character 64, hence the number in
  // the Base64 message.
  const Case cases[] = {
      {"@@@@", "Base64解码失败: Invalid symbol 64, offset 0."},
      {"QUJD", "加密数据格式错误：数据过短"},  // 3 bytes
      {base64::encode(std::string(11, 'x')), "加密数据格式错误：数据过短"},
      {base64::encode(std::string(12, 'x')), "解密失败：新旧密钥均无法解密"},  // no room for a tag
      {base64::encode(std::string(27, 'x')), "解密失败：新旧密钥均无法解密"},
      {base64::encode(std::string(64, '\x5a')), "解密失败：新旧密钥均无法解密"},
      {other_machine, "解密失败：新旧密钥均无法解密"},
      {not_utf8, "解密数据不是有效的UTF-8: invalid utf-8 sequence"},
  };
  for (const auto& c : cases) {
    auto result = decrypt_api_key(c.input, machine("machine-a"));
    ASSERT_FALSE(result) << c.input;
    EXPECT_EQ(result.error(), c.error) << c.input;
  }
}

TEST(DecryptApiKeyTest, EmptyTextNeedsNoMachine) {
  // This reader fails when asked. Empty text returns before that point, while 40 bytes fail under
  // the current key first and then need the machine id, so the reader's error comes out.
  auto no_machine = [] { return std::expected<std::string, std::string>(std::unexpected("unused")); };
  EXPECT_EQ(decrypt_api_key("", no_machine), (DecryptedApiKey{"", false}));
  auto result = decrypt_api_key(base64::encode(std::string(40, 'x')), no_machine);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "获取机器ID失败: unused");
}

// Called directly, the current attempt shows its own error, which decrypt_api_key replaces with
// the outcome of the legacy attempt.
TEST(DecryptApiKeyTest, CurrentAttemptReportsItsOwnReasons) {
  EXPECT_EQ(decrypt_with_current_key(""), std::string());
  EXPECT_EQ(decrypt_with_current_key(base64::encode(std::string(20, 'x'))).error(),
            "解密失败（可能密钥不匹配）: aead::Error");
  EXPECT_EQ(decrypt_with_current_key(encrypt_blob(derive_current_key(), "k")), std::string("k"));
}

TEST(DecryptApiKeyTest, KeysDependOnTheirInputs) {
  EXPECT_NE(derive_legacy_key("machine-a"), derive_legacy_key("machine-b"));
  // Deriving has to be repeatable, or a key stored earlier could not be opened again.
  EXPECT_EQ(derive_legacy_key("machine-a"), derive_legacy_key("machine-a"));
  EXPECT_NE(derive_legacy_key("machine-a"), derive_current_key());
}

TEST(MachineIdTest, IsReadTrimmed) {
  auto id = read_machine_id();
  if (!std::filesystem::exists("/etc/machine-id")) GTEST_SKIP() << "no /etc/machine-id here";
  ASSERT_TRUE(id) << id.error();
  EXPECT_FALSE(id->empty());
  // The file normally ends with a newline; left in the id, it would change the legacy key derived
  // from it.
  EXPECT_EQ(id->find_first_of(" \n\t"), std::string::npos);
}

}  // namespace
}  // namespace quorin::ai_providers
