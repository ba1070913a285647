/*
 * Signs a small package with a temporary minisign key and checks that verification accepts both
 * signature forms and names the cause of each refusal. Tests edit a signature by decoding it to
 * lines, changing one and encoding it again, then pass the result to verify(), which reads the
 * package as it is on disk at that moment. The last test compares the parsed public key with the
 * key file.
 */
#include "desktop/updater/update_signature.h"

#include <fcntl.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/files.h"
#include "fixtures/update_packages.h"
#include "support/test_env.h"

namespace quorin::desktop::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The lines of a signature file, to edit one and encode it again.
std::vector<std::string> signature_lines(const std::string& encoded) {
  std::vector<std::string> lines;
  std::string text = *base64::decode(encoded);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

std::string signature_from(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return base64::encode(text);
}

class UpdateSignatureTest : public ::testing::Test {
 protected:
  UpdateSignatureTest() : key_dir(home.home() / "keys"), other_dir(home.home() / "other") {
    fs::create_directories(key_dir);
    fs::create_directories(other_dir);
    signer.emplace(key_dir);
    package = home.home() / "quorin.tar.gz";
    // The literal operator keeps the NUL bytes inside and stops at the literal's end.
    test::write_text(package, "\x1f\x8b package bytes \x00\x01\x02"s);
  }

  MinisignPublicKey public_key() const { return *parse_minisign_public_key(signer->public_key()); }

  std::expected<std::string, std::string> verify(const std::string& signature) {
    UniqueFd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    return verify_minisign(public_key(), signature, fd.get());
  }

  test::TempHome home;
  fs::path key_dir;
  fs::path other_dir;
  std::optional<test::MinisignKey> signer;
  fs::path package;
};

TEST_F(UpdateSignatureTest, BothSignatureFormsVerify) {
  for (bool legacy : {false, true}) {
    const std::string signature = signer->sign(package, legacy);
    // The decoded signature starts with two letters naming its form: Ed signs the file itself, ED
    // a hash of it.
    EXPECT_EQ(base64::decode(signature_lines(signature)[1])->substr(0, 2), legacy ? "Ed" : "ED");
    EXPECT_TRUE(verify(signature)) << (legacy ? "Ed" : "ED");
  }
}

TEST_F(UpdateSignatureTest, ChangedFilesAndSignaturesAreRefusedWithTheirCause) {
  struct Case {
    const char* name;
    bool legacy;
    // Null means that the package is changed after signing, instead of the signature.
    std::function<std::string(const std::string& signature)> edit;
    std::string expected;
  };
  test::MinisignKey other(other_dir);
  const std::string refused(kSignatureRefused);
  // Editing the trusted comment leaves the file's own signature valid, so only the second
  // signature can fail. The message for another key goes on with a key ID, so its expected text is
  // left empty and only the start is compared.
  const Case cases[] = {
      {"a flipped byte, ED", false, nullptr, refused},
      {"a flipped byte, Ed", true, nullptr, refused},
      {"an edited trusted comment", false,
       [](const std::string& s) {
         auto lines = signature_lines(s);
         lines[2] = "trusted comment: quorin test package, edited";
         return signature_from(lines);
       },
       refused + ": 可信注释的签名无效"},
      {"another key's signature", false, [&](const std::string&) { return other.sign(package); }, ""},
      {"an unknown algorithm", false,
       [](const std::string& s) {
         auto lines = signature_lines(s);
         std::string raw = *base64::decode(lines[1]);
         raw.replace(0, 2, "Xx");
         lines[1] = base64::encode(raw);
         return signature_from(lines);
       },
       refused + ": 不支持的签名算法 Xx"},
      {"bad Base64", false, [](const std::string& s) { return s.substr(0, 40) + "*" + s.substr(41); },
       refused + ": 签名不是有效的 Base64"},
  };
  const std::string original = test::read_text(package);
  for (const auto& c : cases) {
    // Undoes the flipped byte of the case before, as signing has to see the original.
    test::write_text(package, original);
    std::string signature = signer->sign(package, c.legacy);
    if (c.edit) {
      signature = c.edit(signature);
    } else {
      std::string flipped = original;
      flipped[7] ^= 0x01;
      test::write_text(package, flipped);
    }
    auto result = verify(signature);
    ASSERT_FALSE(result) << c.name;
    if (c.expected.empty()) {
      EXPECT_TRUE(result.error().starts_with(refused + ": 签名的密钥 ID ")) << c.name << ": " << result.error();
    } else {
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
}

TEST_F(UpdateSignatureTest, PublicKeysAreReadFromTheKeyFile) {
  const std::string pub = test::read_text(key_dir / "key.pub");
  const auto key = parse_minisign_public_key(signer->public_key());
  ASSERT_TRUE(key);
  // minisign names the key id in its comment line, most significant byte first, as a number:
  // without leading zeros.
  std::string id;
  // Walks from the last byte down; testing before the decrement ends the loop at index 0 without
  // using a wrapped index.
  for (size_t i = key->key_id.size(); i-- > 0;) id += fmt::format("{:02X}", key->key_id[i]);
  // At least one digit stays even if all are zeros: the search then finds nothing and the minimum
  // is the size minus one. An id of 00A1 would become A1.
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_NE(pub.find("public key " + id + "\n"), std::string::npos) << pub;

  // Three stages fail in turn: the outer Base64, a missing second line and a key line too short to
  // hold a key.
  for (const std::string& bad : {std::string("not base64!"), base64::encode("just one line\n"),
                                 base64::encode("untrusted comment: x\nRWQ=\n")}) {
    auto refused = parse_minisign_public_key(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().starts_with("更新公钥无效: ")) << refused.error();
  }
}

}  // namespace
}  // namespace quorin::desktop::updater
