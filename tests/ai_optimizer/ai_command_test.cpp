#include "ai_optimizer/ai_command.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ai_optimizer/ai_optimizer_commands.h"
#include "ai_optimizer/ai_settings.h"
#include "ai_providers/ai_test_env.h"
#include "ai_providers/providers_file.h"
#include "common/runtime.h"
#include "core/dispatcher.h"
#include "fixtures/account_api_stand_in.h"
#include "fixtures/chat_stand_in.h"
#include "support/fake_app.h"
#include "support/signed_in.h"
#include "support/test_env.h"

namespace quorin::ai_optimizer {
namespace {

using namespace std::chrono_literals;

// std::getline drops the separators and gives no extra line for a trailing newline, so "a\nb\n"
// and "a\nb" both yield two lines. A test that cares about a final newline has to look at the text
// itself.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The commands through the dispatcher, with one catalogue provider on the chat stand-in.
class AiCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ai_providers::Provider provider{.id = "custom", .display_name = "通用", .base_url = stand_in.root() + "/v1"};
    provider.api_key = "k";
    // Switched off: summaries and corrections use it all the same.
    provider.is_enabled = false;
    // The model is off as well. Its id "m1" and its API name "gpt-x" differ, so a request shows
    // which of them was sent and a lookup shows which was matched.
    provider.models.push_back(
        ai_providers::Model{.id = "m1", .display_name = "M1", .api_model_name = "gpt-x", .is_enabled = false});
    ASSERT_TRUE(ai_providers::save_providers(*app.fake_devices().key_store, ai_providers::AiProviders{1, {provider}}));
    register_commands(dispatcher);
  }

  Dispatcher::Answer call(const std::string& command, const Json& args) {
    return dispatcher.call(command, args.dump());
  }

  // `at` throws when fewer requests were recorded, which fails the test instead of reading past
  // the end.
  Json request_body(size_t index) { return Json::parse(stand_in.requests().at(index).body); }

  // Members are built in this order and destroyed in reverse: the home is in place before the app
  // and the dispatcher, and the dispatcher goes before the app it was given.
  test::TempHome home;
  test::ChatStandIn stand_in;
  test::FakeApp app;
  Dispatcher dispatcher{app};
};

TEST_F(AiCommandTest, SummaryAndCorrectionSendTheirFixedPromptsAndAnswerTheReplyAsItIs) {
  // Markdown and markup in the reply come back untouched: only the media page renders them.
  const std::string reply = "## 摘要\n<img src=x onerror=alert(1)> **要点**";
  stand_in.set_answer(test::ChatAnswer{.body = test::chat_reply_body(reply)});

  auto summary =
      call("ai_summary", {{"text", "原文"}, {"description", "会议"}, {"providerId", "custom"}, {"modelId", "m1"}});
  ASSERT_TRUE(summary.ok) << summary.json;
  EXPECT_EQ(Json::parse(summary.json), Json(reply));
  auto correction = call("ai_correction", {{"text", "原文"}, {"providerId", "custom"}, {"modelId", "m1"}});
  ASSERT_TRUE(correction.ok) << correction.json;
  EXPECT_EQ(Json::parse(correction.json), Json(reply));

  // Fatal when it fails, since the loop below indexes both requests.
  ASSERT_EQ(stand_in.requests().size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Json body = request_body(i);
    EXPECT_EQ(body["model"], "gpt-x");
    // Message 0 holds the prompt and message 1 the user's text, which is sent without additions.
    EXPECT_EQ(body["messages"][1], (Json{{"role", "user"}, {"content", "原文"}}));
    EXPECT_EQ(stand_in.requests()[i].headers.at("authorization"), "Bearer k");
  }
  const std::string summary_prompt = request_body(0)["messages"][0]["content"];
  // size() counts UTF-8 bytes, not characters: 540 for the prompt with an empty description plus 6
  // for the two characters of 会议 gives 546.
  EXPECT_EQ(summary_prompt.size(), 546u);
  const auto summary_lines = lines_of(summary_prompt);
  ASSERT_EQ(summary_lines.size(), 24u);
  EXPECT_EQ(summary_lines[7], "内容主题：会议");
  // The sign is two code points, the second a variation selector that is invisible in an editor.
  // Written as escapes, neither can get lost unnoticed.
  EXPECT_EQ(summary_lines[15], "## \U0001F3F7\uFE0F 关键词");
  EXPECT_EQ(summary_lines[23], "(注意：去除口语废话，仅保留有价值的干货信息)");
  const std::string correction_prompt = request_body(1)["messages"][0]["content"];
  EXPECT_EQ(correction_prompt.size(), 602u);
  EXPECT_EQ(correction_prompt, correction_system_prompt());
  EXPECT_EQ(lines_of(correction_prompt).at(7), "1. 纠正明显的同音字错误（如\"因为\"误识别为\"因位\"）");
  EXPECT_FALSE(correction_prompt.ends_with("\n"));
}

TEST_F(AiCommandTest, TheDescriptionEndsLineEightWhateverItHolds) {
  EXPECT_EQ(lines_of(summary_system_prompt("")).at(7), "内容主题：");
  // The description is inserted as it stands, so its line break pushes the rest of the prompt down
  // by one: 24 lines become 25.
  const auto split = lines_of(summary_system_prompt("第一行\n第二行"));
  ASSERT_EQ(split.size(), 25u);
  EXPECT_EQ(split[7], "内容主题：第一行");
  EXPECT_EQ(split[8], "第二行");
  EXPECT_EQ(summary_system_prompt("").size(), 151u + 389u);
}

TEST_F(AiCommandTest, TheSavedTimeLimitBindsSummariesWhileTheKeyTestWaitsTenSeconds) {
  AiSettings settings = default_ai_settings();
  settings.global.timeout_ms = 300;
  ASSERT_TRUE(save_ai_settings(settings));
  // The answer takes 1000 ms against a saved limit of 300 ms, so the summary times out. The key
  // test below meets the same delay and must still succeed, which shows that the saved limit does
  // not apply to it.
  stand_in.set_answer(test::ChatAnswer{.body = test::chat_reply_body("ok"), .delay = 1000ms});

  auto summary = call("ai_summary", {{"text", "t"}, {"description", ""}, {"providerId", "custom"}, {"modelId", "m1"}});
  EXPECT_FALSE(summary.ok);
  EXPECT_EQ(Json::parse(summary.json), Json("AI优化超时"));

  // Only the address comes from the saved provider. The key and the model are those of the call:
  // "k2" replaces the saved "k", and "typed-model" is sent although the provider has no such
  // model.
  auto test_key = call("test_api_key", {{"provider", "custom"}, {"apiKey", "k2"}, {"model", "typed-model"}});
  EXPECT_TRUE(test_key.ok) << test_key.json;
  EXPECT_EQ(test_key.json, "null");
  // The last request is the key test's; the summary that timed out may have left one before it.
  const auto seen = stand_in.requests().back();
  EXPECT_EQ(seen.headers.at("authorization"), "Bearer k2");
  const Json body = Json::parse(seen.body);
  EXPECT_EQ(body["model"], "typed-model");
  EXPECT_EQ(body["messages"][0]["content"], "请回复'ok'");
  EXPECT_EQ(body["messages"][1]["content"], "hi");
}

// Key tests waiting on a service that never answers hold threads of their own kind only:
// blocking work (the paste of a dictation, any blocking command) still runs at once.
TEST_F(AiCommandTest, CallsWaitingOnASilentServiceLeaveTheBlockingPoolFree) {
  // Held by pointer so that the test can destroy the service midway, which is what ends the
  // waiting calls.
  auto silent = std::make_unique<test::ChatStandIn>();
  silent->set_answer(test::ChatAnswer{.hold_head = true});
  test::ScopedEnv deepseek("QUOR_DEEPSEEK_URL", silent->root());
  constexpr int kCalls = 16;
  struct Answers {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
  };
  // Each callback holds its own share, so the counter stays valid even for a call that ends after
  // the test has stopped waiting.
  auto answers = std::make_shared<Answers>();
  const std::string args = Json{{"provider", "deepseek"}, {"apiKey", "k"}, {"model", "m"}}.dump();
  for (int i = 0; i < kCalls; ++i) {
    dispatcher.invoke("test_api_key", args, "main", [answers](bool, std::string) {
      std::lock_guard lock(answers->mutex);
      ++answers->count;
      answers->cv.notify_all();
    });
  }
  // Waits at most about ten seconds (1000 times 10 ms) for the first call to reach the service.
  // Without this the check below could pass before any call was waiting.
  for (int i = 0; i < 1000 && silent->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(silent->requests().empty());

  auto pasted = rt::spawn_blocking([] { return std::string("pasted"); });
  EXPECT_EQ(pasted.get(), "pasted");
  {
    // A count of zero shows that the blocking job finished while all sixteen calls were still
    // open. The scope gives the mutex back before the service is destroyed, so the callbacks can
    // take it.
    std::lock_guard lock(answers->mutex);
    EXPECT_EQ(answers->count, 0) << "blocking work waited for the AI calls";
  }

  // The service goes away: every call ends.
  silent.reset();
  // The predicate is tested before the first wait, so answers that came in earlier are not missed.
  // The 60 seconds are only an upper bound.
  std::unique_lock lock(answers->mutex);
  EXPECT_TRUE(answers->cv.wait_for(lock, 60s, [&] { return answers->count == kCalls; }));
}

TEST_F(AiCommandTest, ProvidersAndModelsAreFoundByTheirIdsOnly) {
  // Ids are compared exactly: "gpt-x" is the model's API name and not its id, and "Custom" differs
  // from "custom" by case.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"text", "t"}, {"providerId", "custom"}, {"modelId", "gpt-x"}}, "模型 gpt-x 不存在"},
      {{{"text", "t"}, {"providerId", "Custom"}, {"modelId", "m1"}}, "Provider Custom 不存在"},
  };
  for (const auto& [args, error] : cases) {
    auto answer = call("ai_correction", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(Json::parse(answer.json), Json(error));
  }
  auto test_key = call("test_api_key", {{"provider", "unsaved"}, {"apiKey", "k"}, {"model", "m"}});
  EXPECT_EQ(Json::parse(test_key.json), Json("Provider unsaved 不存在"));
  auto no_model = call("test_api_key", {{"provider", "custom"}, {"apiKey", "k"}});
  EXPECT_FALSE(no_model.ok) << "refused before anything is sent";
  // Covers the four refused calls above, and has to come before the next one, which does reach the
  // service.
  EXPECT_TRUE(stand_in.requests().empty());

  stand_in.set_answer(test::ChatAnswer{.status = 401, .body = "{}"});
  auto refused = call("test_api_key", {{"provider", "custom"}, {"apiKey", "bad"}, {"model", "gpt-x"}});
  EXPECT_EQ(Json::parse(refused.json), Json("API Key无效，请检查配置"));
}

// The older prompt list of ai_settings.json.
class PromptListCommandsTest : public ::testing::Test {
 protected:
  // No settings file is written here, so a test starts from the built-in defaults unless it saves
  // its own.
  void SetUp() override { register_commands(dispatcher); }

  Dispatcher::Answer call(const std::string& command, const Json& args) {
    return dispatcher.call(command, args.dump());
  }

  std::filesystem::path file() const { return home.data_dir() / kAiSettingsFileName; }

  // Keeps the order of the list, so a test can also check where a new prompt was placed.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& p : load_ai_settings().prompts) out.push_back(p.id);
    return out;
  }

  test::TempHome home;
  test::FakeApp app;
  Dispatcher dispatcher{app};
};

const std::string kLoginText = "操作失败，请先登录: [1105] error.auth.unauthorized: 未授权的请求，请先登录";

TEST_F(PromptListCommandsTest, AddingNeedsNoLoginWhileChangesDo) {
  test::ApiBaseUrlOverride account_service{test::kUnreachableApiBase};
  auto added = call("add_prompt", {{"id", "p1"}, {"name", "n"}, {"content", "c"}});
  EXPECT_TRUE(added.ok) << added.json;
  // The five defaults come first and the new prompt is appended.
  EXPECT_EQ(ids(), (std::vector<std::string>{"default", "prompt_1762443033628", "prompt_1762443033627",
                                             "prompt_1762443052557", "prompt_1762443052558", "p1"}));
  // Kept as raw text, so a refused command that merely rewrote the file in another form would be
  // noticed too.
  const std::string before = test::read_text(file());
  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"update_prompt", {{"id", "p1"}, {"name", "x"}, {"content", "y"}}}, {"delete_prompt", {{"id", "p1"}}}}) {
    auto refused = call(command, args);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(Json::parse(refused.json), Json(kLoginText)) << command;
  }
  EXPECT_EQ(test::read_text(file()), before);
  auto duplicate = call("add_prompt", {{"id", "default"}, {"name", "n"}, {"content", "c"}});
  EXPECT_EQ(Json::parse(duplicate.json), Json("Prompt ID default 已存在"));
}

TEST_F(PromptListCommandsTest, SignedInUpdatesAndDeletes) {
  // Without this token both changing commands would be refused, as in the test above.
  test::write_plain_token(home);
  AiSettings settings = default_ai_settings();
  // Makes the prompt that is deleted below the current one, so that the fallback to "default" can
  // be seen.
  settings.global.current_prompt_id = "prompt_1762443033627";
  ASSERT_TRUE(save_ai_settings(settings));

  EXPECT_EQ(Json::parse(call("update_prompt", {{"id", "nope"}, {"name", "x"}, {"content", "y"}}).json),
            Json("Prompt ID nope 不存在"));
  EXPECT_TRUE(call("update_prompt", {{"id", "prompt_1762443033628"}, {"name", "新名"}, {"content", "新文"}}).ok);
  const AiSettings updated = load_ai_settings();
  // The update replaces name and text in place: the id and the second position stay.
  EXPECT_EQ(updated.prompts[1], (PromptTemplate{"prompt_1762443033628", "新名", "新文"}));

  EXPECT_EQ(Json::parse(call("delete_prompt", {{"id", "default"}}).json), Json("不能删除默认Prompt模板"));
  EXPECT_TRUE(call("delete_prompt", {{"id", "prompt_1762443033627"}}).ok);
  const AiSettings deleted = load_ai_settings();
  // Deleting the current prompt moves the choice to "default", and one of the five defaults is
  // gone.
  EXPECT_EQ(deleted.global.current_prompt_id, "default");
  EXPECT_EQ(deleted.prompts.size(), 4u);
  // Deleting an unknown id succeeds and changes nothing, whereas updating one is an error.
  EXPECT_TRUE(call("delete_prompt", {{"id", "unknown"}}).ok);
  EXPECT_EQ(load_ai_settings(), deleted);
}

TEST_F(PromptListCommandsTest, ADamagedFileIsKeptBesideTheDefaultsThatReplaceIt) {
  // Well-formed JSON, but "enabled" is a string, so the file is not accepted as settings and the
  // add starts from the defaults: five plus one gives the six ids below.
  test::write_text(file(), "{\"global\": {\"enabled\": \"yes\"}}");
  EXPECT_TRUE(call("add_prompt", {{"id", "p1"}, {"name", "n"}, {"content", "c"}}).ok);
  EXPECT_EQ(ids().back(), "p1");
  EXPECT_EQ(ids().size(), 6u);
  // The name of the copy is left open. Exactly one .bak file is expected, holding the damaged text
  // byte for byte.
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir())) {
    if (entry.path().extension() == ".bak") kept.push_back(test::read_text(entry.path()));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"{\"global\": {\"enabled\": \"yes\"}}"});
}

TEST_F(PromptListCommandsTest, ChangesAtTheSameTimeAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each add reads the list, extends it and saves it, so without mutual exclusion one thread
    // would overwrite another's prompt. With all kept, 5 defaults and 8 additions make 13. `i` is
    // captured by value because the loop goes on changing it.
    threads.emplace_back([this, i] { EXPECT_TRUE(add_prompt("p" + std::to_string(i), "n", "c")); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids().size(), 13u);
}

}  // namespace
}  // namespace quorin::ai_optimizer
