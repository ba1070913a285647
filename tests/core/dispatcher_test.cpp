/*
 * Sends commands by name through a Dispatcher and checks the answers for its three run modes.
 * invoke tells by its return value whether the name is registered and delivers the answer to a
 * callback, while call hands the answer back as a value. The fixture registers small handlers
 * whose bad arguments, returned errors and exceptions must all come back as JSON. Two of them
 * write to a shared list, which shows whether a body got past its arguments.
 */
#include "core/dispatcher.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/runtime.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin {
namespace {

// Handlers are registered in the constructor's body, when app, dispatcher and ran all exist; those
// that use ran reach it through the captured this.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : dispatcher(app) {
    dispatcher.add("show_window", RunMode::Direct, [this](CommandContext& ctx) -> CommandResult {
      // Declares label and leaves the handler with an error answer if the argument is missing or
      // has the wrong type. The push_back below therefore runs for accepted arguments only.
      QUORIN_ARG(label, std::string, ctx, "label");
      ran.push_back(label);
      return Json(nullptr);
    });
    dispatcher.add("set_mute_on_recording", RunMode::Direct, [this](CommandContext& ctx) -> CommandResult {
      QUORIN_ARG(enabled, bool, ctx, "enabled");
      ran.push_back(enabled ? "on" : "off");
      return Json(nullptr);
    });
    dispatcher.add("validate_prompt_shortcut", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
      QUORIN_ARG(shortcut, std::string, ctx, "shortcut");
      // The result has two layers: the outer one fails if a value is present but not a string, the
      // inner one is empty if the key is missing or null. So 3 gives an error and null gives
      // "<absent>".
      auto exclude = ctx.args.get_optional<std::string>("excludeId");
      if (!exclude) return std::unexpected(exclude.error());
      return Json(shortcut + "|" + exclude->value_or("<absent>"));
    });
    dispatcher.add("echo_task", RunMode::Task, [](CommandContext& ctx) -> CommandResult {
      QUORIN_ARG(id, int32_t, ctx, "id");
      // Only id 1 is slow, so a call with id 2 made after it can be answered first.
      std::this_thread::sleep_for(std::chrono::milliseconds(id == 1 ? 50 : 0));
      return Json(id);
    });
    for (const auto& [name, mode] : {std::pair{"where_direct", RunMode::Direct}, std::pair{"where_task", RunMode::Task},
                                     std::pair{"where_blocking", RunMode::Blocking}}) {
      dispatcher.add(name, mode, [](CommandContext&) -> CommandResult {
        return Json::array({std::this_thread::get_id() == caller(), rt::on_blocking_pool()});
      });
    }
    for (const auto& [name, mode] :
         {std::pair{"throws_direct", RunMode::Direct}, std::pair{"throws_task", RunMode::Task},
          std::pair{"throws_blocking", RunMode::Blocking}}) {
      dispatcher.add(name, mode, [](CommandContext&) -> CommandResult {
        // Reading index 3 of an empty array makes at() throw, which gives the answers a known text
        // to be searched for.
        return Json(Json::array().at(3));  // a library error the body did not turn into a value
      });
    }
    dispatcher.add("fails_with_command_error", RunMode::Direct, [](CommandContext&) -> CommandResult {
      return std::unexpected(CommandError::make(1105, "error.auth.unauthorized", "未授权的请求，请先登录"));
    });
  }

  // The first call fixes the id for the rest of the process, and later calls return it on whatever
  // thread they run. The test thread has to call it before a handler does: if where_task came
  // first, it would store its own thread and report itself as the caller.
  static std::thread::id caller() {
    static const std::thread::id id = std::this_thread::get_id();
    return id;
  }

  test::FakeApp app;
  Dispatcher dispatcher;
  std::vector<std::string> ran;
};

TEST_F(DispatcherTest, UnknownAndCaseDifferentNamesAreNotHandled) {
  bool answered = false;
  // An unknown name is refused through the return value and the callback stays unused, so a caller
  // of invoke has to answer such a request itself. Names are case-sensitive: "Show_window" does
  // not reach show_window.
  EXPECT_FALSE(dispatcher.invoke("Show_window", "{}", "settings", [&](bool, std::string) { answered = true; }));
  EXPECT_FALSE(answered);
  auto a = dispatcher.call("Show_window", R"({"label":"widget"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("Command Show_window not found")");
  EXPECT_TRUE(ran.empty());
}

TEST_F(DispatcherTest, ArgumentFailuresHaveExactTextsAndDoNotRunTheBody) {
  struct Case {
    const char* command;
    std::optional<std::string> args;
    const char* expected;
  };
  // Three kinds of failure are told apart: a key that is missing, a value of the wrong type or
  // range, and a payload that is not readable JSON, which gets the same text as no payload at all.
  // [1,2] is valid JSON without named members, so it counts as a missing key. 99999999999 is an
  // integer but lies above the i32 maximum of 2147483647.
  const Case cases[] = {
      {"show_window", std::string("{}"),
       "invalid args `label` for command `show_window`: command show_window missing required key label"},
      {"show_window", std::string(R"({"label":null})"),
       "invalid args `label` for command `show_window`: invalid type: null, expected a string"},
      {"show_window", std::string("[1,2]"),
       "invalid args `label` for command `show_window`: command show_window missing required key label"},
      {"set_mute_on_recording", std::string(R"({"enabled":"yes"})"),
       "invalid args `enabled` for command `set_mute_on_recording`: invalid type: string \"yes\", expected a "
       "boolean"},
      {"show_window", std::nullopt,
       "invalid args `label` for command `show_window`: command show_window expected a value for key label but the "
       "IPC call used a bytes payload"},
      {"show_window", std::string("{not json"),
       "invalid args `label` for command `show_window`: command show_window expected a value for key label but the "
       "IPC call used a bytes payload"},
      // Nested deeper than any reader takes: no more JSON than broken text.
      {"show_window", "{\"x\":" + std::string(60'000, '[') + std::string(60'000, ']') + ",\"label\":\"w\"}",
       "invalid args `label` for command `show_window`: command show_window expected a value for key label but the "
       "IPC call used a bytes payload"},
      {"echo_task", std::string(R"({"id": 99999999999})"),
       "invalid args `id` for command `echo_task`: invalid value: integer `99999999999`, expected i32"},
  };
  for (const auto& c : cases) {
    // echo_task is answered from another thread, so the answer travels through a promise. The
    // get() below waits for it before this variable, which the callback captures by reference,
    // goes out of scope.
    std::promise<std::pair<bool, std::string>> answer;
    ASSERT_TRUE(dispatcher.invoke(c.command, c.args ? std::optional<std::string_view>(*c.args) : std::nullopt,
                                  "settings", [&](bool ok, std::string json) { answer.set_value({ok, json}); }));
    auto [ok, json] = answer.get_future().get();
    EXPECT_FALSE(ok) << c.expected;
    // The failure text is itself sent as a JSON string, so the quotes around yes arrive escaped;
    // passing the expected text through Json applies the same escaping.
    EXPECT_EQ(json, to_compact_json(Json(c.expected)));
  }
  EXPECT_TRUE(ran.empty());
}

TEST_F(DispatcherTest, ExtraMembersAreIgnoredAndOptionalMayBeMissingOrNull) {
  auto a = dispatcher.call("show_window", R"({"label":"widget","other":[1,2,3]})");
  EXPECT_TRUE(a.ok);
  // The handler returns Json(nullptr), so success without a result is the text null, not an empty
  // string.
  EXPECT_EQ(a.json, "null");
  EXPECT_EQ(ran, std::vector<std::string>{"widget"});
  EXPECT_EQ(dispatcher.call("validate_prompt_shortcut", R"({"shortcut":"Ctrl+1"})").json, R"("Ctrl+1|<absent>")");
  EXPECT_EQ(dispatcher.call("validate_prompt_shortcut", R"({"shortcut":"Ctrl+1","excludeId":null})").json,
            R"("Ctrl+1|<absent>")");
  EXPECT_EQ(dispatcher.call("validate_prompt_shortcut", R"({"shortcut":"Ctrl+1","excludeId":"t1"})").json,
            R"("Ctrl+1|t1")");
  auto wrong = dispatcher.call("validate_prompt_shortcut", R"({"shortcut":"Ctrl+1","excludeId":3})");
  EXPECT_FALSE(wrong.ok);
  EXPECT_EQ(
      wrong.json,
      R"("invalid args `excludeId` for command `validate_prompt_shortcut`: invalid type: integer `3`, expected a string")");
}

TEST_F(DispatcherTest, CommandErrorIsAnsweredAsItsObject) {
  auto a = dispatcher.call("fails_with_command_error");
  EXPECT_FALSE(a.ok);
  // A CommandError arrives as an object, whereas argument failures and unknown names arrive as a
  // plain JSON string. Whoever reads a failed answer has to accept both shapes.
  EXPECT_EQ(a.json, R"({"code":1105,"errorKey":"error.auth.unauthorized","message":"未授权的请求，请先登录"})");
}

// A body that throws is answered with a failure in either run mode; the process and the
// dispatcher go on serving calls.
TEST_F(DispatcherTest, ThrowingBodyIsAnsweredWithAFailure) {
  for (const char* name : {"throws_direct", "throws_task", "throws_blocking"}) {
    auto a = dispatcher.call(name);
    EXPECT_FALSE(a.ok) << name;
    // Only part of the text is compared, because the JSON library puts its own prefix in front of
    // it.
    EXPECT_NE(a.json.find("array index 3 is out of range"), std::string::npos) << a.json;
  }
  EXPECT_TRUE(dispatcher.call("show_window", R"({"label":"widget"})").ok);
}

// [ran on the calling thread, ran on the blocking pool] for each run mode.
TEST_F(DispatcherTest, EachModeRunsItsBodyWhereItSays) {
  // Stores the test thread as the caller before a handler can store its own.
  caller();
  EXPECT_EQ(dispatcher.call("where_direct").json, "[true,false]");
  EXPECT_EQ(dispatcher.call("where_task").json, "[false,false]");
  EXPECT_EQ(dispatcher.call("where_blocking").json, "[false,true]");
}

TEST_F(DispatcherTest, OverlappingTaskCallsEachGetTheirOwnAnswer) {
  std::promise<std::string> slow, fast;
  // Both callbacks may increment this from different threads, so it is atomic. The two positions
  // can be plain ints: each is written before its set_value and read after the matching get(),
  // which orders the accesses.
  std::atomic<int> order{0};
  int slow_pos = 0, fast_pos = 0;
  ASSERT_TRUE(dispatcher.invoke("echo_task", R"({"id":1})", "settings", [&](bool, std::string json) {
    slow_pos = ++order;
    slow.set_value(json);
  }));
  ASSERT_TRUE(dispatcher.invoke("echo_task", R"({"id":2})", "settings", [&](bool, std::string json) {
    fast_pos = ++order;
    fast.set_value(json);
  }));
  EXPECT_EQ(slow.get_future().get(), "1");
  EXPECT_EQ(fast.get_future().get(), "2");
  // The call with id 2 was made second but is answered first, giving positions 1 and 2. A
  // dispatcher that ran tasks one after another would turn them round.
  EXPECT_LT(fast_pos, slow_pos);
}

}  // namespace
}  // namespace quorin
