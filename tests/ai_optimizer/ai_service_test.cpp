#include "ai_optimizer/ai_service.h"

#include <gtest/gtest.h>

#include "ai_providers/providers_file.h"
#include "database/connection.h"
#include "fixtures/chat_stand_in.h"
#include "prompt_template/template_store.h"
#include "recording/recording_job.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::ai_optimizer {
namespace {

using namespace std::chrono_literals;
using prompt_template::PromptTemplateRecord;

// A template's AI step against the chat stand-in: one catalogue provider "gen" with the key
// "k" and the model m1 ("gpt-x"), one keyless provider, and templates written straight into
// the process's database.
class AiServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ai_providers::Provider generic{.id = "gen", .display_name = "通用", .base_url = stand_in.root() + "/v1"};
    generic.api_key = "k";
    generic.models.push_back(ai_providers::Model{.id = "m1", .display_name = "M1", .api_model_name = "gpt-x"});
    // This base URL has no "/v1", unlike the one above, so the targets checked below show the chat
    // path being appended to whatever the provider holds.
    ai_providers::Provider keyless{.id = "local", .display_name = "ollama", .base_url = stand_in.root()};
    keyless.models = generic.models;
    ASSERT_TRUE(
        ai_providers::save_providers(*app.fake_devices().key_store, ai_providers::AiProviders{1, {generic, keyless}}));
    // The connection can outlive a test, so the database is set up only when none exists. Rows of
    // an earlier test are deleted, which lets ids be used again.
    if (!database::get_connection()) ASSERT_TRUE(database::init_database());
    auto db = database::get_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->execute_batch("DELETE FROM prompt_templates"));
  }

  // An empty optional leaves the provider or the model unset. The name is built from the id, so
  // "t1" appears in the log as 模板t1.
  void store(const std::string& id, std::optional<std::string> provider, std::optional<std::string> model,
             uint64_t timeout_ms = 5000) {
    auto db = database::get_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE(prompt_template::insert_template(
        **db, PromptTemplateRecord{id, "模板" + id, "SYS", std::nullopt, provider, model, timeout_ms, false, 0, 1, 1}));
  }

  test::TempHome home;
  test::ChatStandIn stand_in;
  test::FakeApp app;
};

TEST_F(AiServiceTest, TheTemplatesTextIsTheSystemPromptAndTheReplyIsDelivered) {
  store("t1", "gen", "m1");
  stand_in.set_answer(test::ChatAnswer{.body = test::chat_reply_body("  改写后的文本  ")});
  test::LogCapture log;
  // The recording job's own AI step is this one.
  auto optimized = recording::default_job_steps().optimize(app, "t1", "原来的话");
  ASSERT_TRUE(optimized) << optimized.error();
  // The blanks around the reply are trimmed.
  EXPECT_EQ(*optimized, "改写后的文本");
  ASSERT_EQ(stand_in.requests().size(), 1u);
  const auto request = stand_in.requests()[0];
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer k");
  const Json body = Json::parse(request.body);
  EXPECT_EQ(body["model"], "gpt-x");
  EXPECT_EQ(body["messages"],
            (Json{{{"role", "system"}, {"content", "SYS"}}, {{"role", "user"}, {"content", "原来的话"}}}));
  EXPECT_TRUE(log.contains("[AI优化] 使用模板 模板t1: Provider=通用, Model=gpt-x, Timeout=5000ms"));
}

TEST_F(AiServiceTest, EveryMissingPieceHasItsOwnErrorAndSendsNothing) {
  store("no-model", "gen", std::nullopt);
  // "gpt-x" is the API name of the model "m1", so looking it up as an id must fail.
  store("unknown-model", "gen", "gpt-x");
  store("unknown-provider", "gone", "m1");
  // "deleted" was never stored, so the template lookup itself fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"deleted", "模板 deleted 不存在"},
      {"unknown-provider", "供应商 gone 不存在"},
      {"no-model", "模板未配置模型"},
      {"unknown-model", "模型 gpt-x 不存在"},
  };
  for (const auto& [id, error] : cases) {
    auto optimized = optimize_with_template(app, id, "原文");
    ASSERT_FALSE(optimized) << id;
    EXPECT_EQ(optimized.error(), error);
  }
  EXPECT_TRUE(stand_in.requests().empty());
}

TEST_F(AiServiceTest, AKeylessLocalServerIsAskedWithoutAnAuthorizationHeader) {
  store("keyless", "local", "m1");
  stand_in.set_answer(test::ChatAnswer{.body = test::chat_reply_body("本地改写")});
  auto optimized = recording::default_job_steps().optimize(app, "keyless", "原来的话");
  ASSERT_TRUE(optimized) << optimized.error();
  EXPECT_EQ(*optimized, "本地改写");
  ASSERT_EQ(stand_in.requests().size(), 1u);
  const auto request = stand_in.requests()[0];
  EXPECT_EQ(request.target, "/chat/completions");
  // The header must be absent altogether, not sent with an empty key.
  EXPECT_FALSE(request.headers.contains("authorization"));
}

TEST_F(AiServiceTest, ATemplateWithoutProviderKeepsTheTranscript) {
  // With no provider the step succeeds and returns its input, even though a model is set. A
  // provider without a model is an error instead, as the "no-model" case shows.
  store("plain", std::nullopt, "m1");
  test::LogCapture log;
  auto kept = optimize_with_template(app, "plain", "原文");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, "原文");
  EXPECT_TRUE(log.contains("[AI优化] 模板 模板plain 未配置供应商，返回原文"));
  EXPECT_TRUE(stand_in.requests().empty());
}

TEST_F(AiServiceTest, TheTemplatesTimeLimitEndsASlowReplyAndZeroEndsItAtOnce) {
  store("slow", "gen", "m1", 300);
  store("zero", "gen", "m1", 0);
  // The service never answers, so only the template's limit can end a call. A limit of 0 must
  // therefore mean an immediate timeout and not an unlimited wait.
  stand_in.set_answer(test::ChatAnswer{.hold_head = true});
  for (const char* id : {"slow", "zero"}) {
    auto optimized = optimize_with_template(app, id, "原文");
    ASSERT_FALSE(optimized) << id;
    EXPECT_EQ(optimized.error(), "AI优化超时") << id;
  }
}

}  // namespace
}  // namespace quorin::ai_optimizer
