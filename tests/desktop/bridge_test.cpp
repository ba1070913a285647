/*
 * Sends JSON messages to the bridge as a page would and checks both the answer and what reached
 * the desktop. A message names a command and its arguments; the bridge works over a dispatcher
 * that holds two test commands and the plugin commands, and the latter act on a fake host. The
 * answer comes back through a callback as a success flag and JSON text, at once or later. The fake
 * host's call list is the shared record that proves an operation ran, ran in order, or was stopped
 * before it.
 */
#include "desktop/bridge.h"

#include <future>

#include <gtest/gtest.h>

#include "desktop/plugin_commands.h"
#include "support/fake_app.h"
#include "support/test_env.h"

namespace quorin::desktop {
namespace {

// Stands in for the desktop by appending a line to one list for each operation, so tests can
// compare order as well as content. Opening a file dialog is the exception: it leaves no line and
// shows only through its answer.
class FakeHost : public PluginHost {
 public:
  std::expected<void, std::string> start_dragging(const std::string& label) override {
    calls.push_back("drag " + label);
    return {};
  }
  std::expected<void, std::string> write_clipboard_text(const std::string& text) override {
    calls.push_back("clipboard " + text);
    return {};
  }
  std::expected<void, std::string> write_clipboard_image(const std::string& png) override {
    calls.push_back("image " + png);
    // The call is recorded before it fails, so a test can tell a refusal by the host from a
    // request that never got there.
    if (png == "refused") return std::unexpected("no clipboard owner");
    return {};
  }
  void open_dialog(const std::string&, const Json& options, Done done) override {
    // Read as the desktop reads them: an option of the wrong type throws.
    if (options.value("multiple", false) && hold_dialog) {
      // Keeping the callback leaves the request unanswered after this function returns; the test
      // finishes it by calling the stored callback.
      held_dialog = std::move(done);
      return;
    }
    done(dialog_answer);
  }
  void save_dialog(const std::string&, const Json& options, Done done) override {
    calls.push_back("save " + to_compact_json(options));
    done(dialog_answer);
  }
  void message_dialog(const std::string&, const Json& args, Done done) override {
    calls.push_back("message " + args.value("message", std::string()));
    done(Json(nullptr));
  }
  std::expected<void, std::string> open_external(const std::string& target) override {
    calls.push_back("open " + target);
    return {};
  }
  void restart() override { calls.push_back("restart"); }

  std::vector<std::string> calls;
  Json dialog_answer = nullptr;
  // When set, a dialog for several files stays open until the test answers `held_dialog`.
  bool hold_dialog = false;
  Done held_dialog;
};

class BridgeTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so the application exists before the
  // dispatcher that takes it, and the host exists by the time the plugin commands are registered
  // with it in the body.
  BridgeTest() : dispatcher(app), bridge(dispatcher) {
    register_plugin_commands(dispatcher, host);
    // Returns the window label it was called with, so a test can see that the label given to the
    // bridge arrives in the command.
    dispatcher.add("echo", RunMode::Direct, [](CommandContext& ctx) -> CommandResult {
      QUORIN_ARG(text, std::string, ctx, "text");
      return Json{{"label", ctx.label}, {"text", text}};
    });
    // Fails from a task instead of directly, which covers a structured error on the other run
    // mode.
    dispatcher.add("later", RunMode::Task, [](CommandContext&) -> CommandResult {
      return std::unexpected(CommandFailure(CommandError::make(401, "error.auth.unauthorized", "未授权")));
    });
  }

  // Sends one page message and waits for its single answer.
  std::pair<bool, Json> send(const std::string& label, const Json& message,
                             const std::string& uri = "quorin://localhost/") {
    return send_text(label, to_compact_json(message), uri);
  }
  // Blocks until the bridge answers, so it cannot be used while a dialog is held open. The promise
  // and counter are shared with the callback, which keeps them alive for as long as the bridge
  // holds it. Only the first answer is kept, because setting a promise twice throws; tests that
  // count answers call the bridge directly.
  std::pair<bool, Json> send_text(const std::string& label, const std::string& text,
                                  const std::string& uri = "quorin://localhost/") {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto calls = std::make_shared<int>(0);
    bridge.handle(label, uri, text, [promise, calls](bool ok, std::string json) {
      if ((*calls)++ == 0) promise->set_value({ok, std::move(json)});
    });
    auto [ok, json] = promise->get_future().get();
    return {ok, Json::parse(json)};
  }
  // Builds the message envelope; without arguments it carries an empty object rather than null.
  static Json call(const std::string& cmd, Json args = Json::object()) { return Json{{"cmd", cmd}, {"args", args}}; }

  test::TempHome home;
  test::FakeApp app;
  Dispatcher dispatcher;
  FakeHost host;
  Bridge bridge;
};

TEST_F(BridgeTest, OwnCommandsAnswerWithTheCallingWindow) {
  auto [ok, value] = send("floating_ball", call("echo", {{"text", "你好"}}));
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, (Json{{"label", "floating_ball"}, {"text", "你好"}}));

  auto [task_ok, error] = send("settings", call("later"));
  EXPECT_FALSE(task_ok);
  // A structured failure reaches the page as an object with its error key, whereas the unknown
  // command below gives a plain string.
  EXPECT_EQ(error["errorKey"], "error.auth.unauthorized");

  auto [missing_ok, missing] = send("widget", call("nope"));
  EXPECT_FALSE(missing_ok);
  EXPECT_EQ(missing, "Command nope not found");

  // A number where text is expected fails while the argument is read, and the message names both
  // the argument and the command.
  auto [bad_ok, bad] = send("widget", call("echo", {{"text", 5}}));
  EXPECT_FALSE(bad_ok);
  EXPECT_TRUE(bad.get<std::string>().starts_with("invalid args `text` for command `echo`")) << bad;
}

// A member given twice, at any depth, keeps its last value, as the dispatcher reads
// arguments; the message is not refused.
TEST_F(BridgeTest, RepeatedMembersKeepTheirLastValue) {
  // In the third text both the command and the arguments are repeated: "nope" gives way to "echo",
  // and the number 1 to "last", so an answer built from any first value would fail.
  for (const char* text : {R"({"cmd":"echo","args":{"text":"first","text":"last"}})",
                           R"({"cmd":"echo","args":{"text":"last","more":{"k":1,"k":[2]}}})",
                           R"({"cmd":"nope","cmd":"echo","args":{"text":1},"args":{"text":"last"}})"}) {
    auto [ok, value] = send_text("widget", text);
    EXPECT_TRUE(ok) << text;
    EXPECT_EQ(value, (Json{{"label", "widget"}, {"text", "last"}})) << text;
  }
}

TEST_F(BridgeTest, MalformedMessagesAndForeignPagesAreRefused) {
  // The arrays are nested 60,000 levels deep but correctly closed, and the text argument after
  // them is valid, so depth is the only reason to refuse this message.
  const std::string too_deep =
      "{\"cmd\":\"echo\",\"args\":{\"x\":" + std::string(60'000, '[') + std::string(60'000, ']') + ",\"text\":\"t\"}}";
  for (const std::string& text :
       {std::string("not json"), std::string("[]"), std::string("{\"args\":{}}"), std::string("{\"cmd\":1}"),
        std::string("{\"cmd\":\"echo\",\"args\":[1]}"), too_deep}) {
    auto [ok, value] = send_text("widget", text);
    EXPECT_FALSE(ok) << text.substr(0, 40);
    EXPECT_TRUE(value.is_string()) << text.substr(0, 40);
  }
  // Nested deeper than any reader takes: no more a message than text that is not JSON.
  EXPECT_EQ(send_text("widget", too_deep), send_text("widget", "not json"));
  // The third address begins with the application's own origin but continues into a longer host
  // name, so a bare prefix comparison would accept it. Both a plugin operation and an own command
  // are tried, since the origin rule covers the two kinds alike.
  for (const char* uri : {"https://example.com/", "about:blank", "quorin://localhost.example.com/"}) {
    auto [ok, value] = send("settings", call("plugin:app|version"), uri);
    EXPECT_FALSE(ok) << uri;
    auto [own_ok, own] = send("settings", call("echo", {{"text", "x"}}), uri);
    EXPECT_FALSE(own_ok) << uri;
  }
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(BridgeTest, PluginGateNamesTheRefusedOperation) {
  struct Case {
    const char* key;
    const char* label;
  };
  // Each case is refused for its own reason, yet the answer must contain the full operation key so
  // that the page can tell what was turned down.
  const Case refused[] = {
      {"plugin:window|hide", "widget"},                    // not in the grant
      {"plugin:event|listen", "probe"},                    // a window outside the grant
      {"plugin:clipboard-manager|read_text", "settings"},  // granted, but no page reads the clipboard
      {"plugin:webview|internal_toggle_devtools", "settings"},
      {"plugin:fs|scope-app-index", "settings"},  // names no operation
      {"plugin:process|exit", "settings"},
  };
  for (const auto& c : refused) {
    auto [ok, value] = send(c.label, call(c.key));
    EXPECT_FALSE(ok) << c.key;
    EXPECT_NE(value.get<std::string>().find(c.key), std::string::npos) << value;
  }
  EXPECT_TRUE(host.calls.empty());

  const std::pair<const char*, const char*> texts[] = {
      {"plugin:window|hide", "plugin:window|hide not allowed"},
      {"plugin:clipboard-manager|read_text",
       "plugin:clipboard-manager|read_text not allowed: the application does not offer this operation"},
  };
  // The two wordings separate an operation that is not granted from one that is granted but not
  // offered.
  for (const auto& [key, text] : texts) EXPECT_EQ(send("settings", call(key)).second, text);
}

TEST_F(BridgeTest, EventsGoToAllWindowsOrOneLabel) {
  // The id returned by listening is passed back to stop listening, so it has to survive the trip
  // through JSON as an unsigned number.
  auto [listen_ok, id] = send("settings", call("plugin:event|listen", {{"event", "switch-settings-tab"}}));
  EXPECT_TRUE(listen_ok);
  EXPECT_TRUE(id.is_number_unsigned());
  EXPECT_TRUE(
      send("settings", call("plugin:event|unlisten", {{"event", "switch-settings-tab"}, {"eventId", id}})).first);

  EXPECT_TRUE(
      send("widget", call("plugin:event|emit", {{"event", "stats-updated"}, {"payload", {{"b", 1}, {"a", 2}}}})).first);
  // The target may be a plain label, as here, or an object carrying the label, as in the next
  // call; both end up as one label on the recorded event.
  EXPECT_TRUE(
      send("widget", call("plugin:event|emit_to",
                          {{"target", "settings"}, {"event", "switch-settings-tab"}, {"payload", "dictionary"}}))
          .first);
  EXPECT_TRUE(send("widget", call("plugin:event|emit_to",
                                  {{"target", {{"kind", "AnyLabel"}, {"label", "onboarding"}}}, {"event", "x"}}))
                  .first);
  auto events = app.events();
  ASSERT_EQ(events.size(), 3u);
  // An event without a label is meant for all windows.
  EXPECT_FALSE(events[0].label);
  EXPECT_EQ(to_compact_json(events[0].payload), R"({"b":1,"a":2})");  // key order kept
  EXPECT_EQ(events[1].label, "settings");
  EXPECT_EQ(events[1].payload, "dictionary");
  EXPECT_EQ(events[2].label, "onboarding");
  // The last event was sent without a payload, which arrives as null and is not an error.
  EXPECT_TRUE(events[2].payload.is_null());

  // A name with a space and an exclamation mark is refused, and so is a targeted event without a
  // target. The count stays at 3, so neither was sent on.
  EXPECT_FALSE(send("widget", call("plugin:event|emit", {{"event", "bad name!"}})).first);
  EXPECT_FALSE(send("widget", call("plugin:event|emit_to", {{"event", "x"}})).first);
  EXPECT_EQ(app.events().size(), 3u);
}

TEST_F(BridgeTest, FileWritesOnlyToPathsADialogReturned) {
  const auto chosen = (home.home() / "export.srt").string();
  const auto other = (home.home() / "other.txt").string();
  auto write = [&](const std::string& path) {
    return send("settings", call("plugin:fs|write_text_file", {{"path", path}, {"contents", "1\n字幕"}}));
  };
  // Nothing has been chosen yet, so the write must fail and must not leave a file behind.
  EXPECT_FALSE(write(chosen).first);
  EXPECT_FALSE(std::filesystem::exists(chosen));

  host.dialog_answer = chosen;
  // The save dialog's answer does two things: it goes to the page, and it makes exactly this path
  // writable from then on.
  auto [save_ok, saved] = send("settings", call("plugin:dialog|save", {{"options", {{"defaultPath", "a.srt"}}}}));
  EXPECT_TRUE(save_ok);
  EXPECT_EQ(saved, chosen);
  EXPECT_EQ(host.calls.back(), R"(save {"defaultPath":"a.srt"})");

  EXPECT_TRUE(write(chosen).first);
  EXPECT_EQ(test::read_text(chosen), "1\n字幕");
  EXPECT_FALSE(write(other).first);
  // The folder has to exist for the path through it to lead to the chosen file; the refusal then
  // comes from the different spelling and not from a missing folder.
  std::filesystem::create_directories(home.home() / "x");
  EXPECT_FALSE(write(home.home().string() + "/x/../export.srt").first) << "only the spelling the dialog returned";

  // An open dialog for several files answers with an array, and each path in it becomes writable:
  // the path refused a moment ago is now accepted.
  host.dialog_answer = Json::array({other});
  EXPECT_TRUE(send("settings", call("plugin:dialog|open", {{"options", {{"multiple", true}}}})).first);
  EXPECT_TRUE(write(other).first);
}

TEST_F(BridgeTest, ShellOpenChecksTheAddress) {
  EXPECT_TRUE(send("settings", call("plugin:shell|open", {{"path", "https://example.com/docs"}})).first);
  // A null program counts as none given, while naming a program is refused even for an address
  // that would pass by itself.
  EXPECT_TRUE(
      send("settings", call("plugin:shell|open", {{"path", "mailto:help@example.com"}, {"with", nullptr}})).first);
  for (const char* target : {"file:///etc/passwd", "/usr/bin/xterm", "ftp://example.com/x"})
    EXPECT_FALSE(send("settings", call("plugin:shell|open", {{"path", target}})).first) << target;
  EXPECT_FALSE(
      send("settings", call("plugin:shell|open", {{"path", "https://example.com"}, {"with", "firefox"}})).first);
  // The refused targets are missing from the list, which shows that the check comes before the
  // host is asked.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"open https://example.com/docs", "open mailto:help@example.com"}));
}

TEST_F(BridgeTest, WindowClipboardDialogVersionAndRestart) {
  EXPECT_TRUE(send("widget", call("plugin:window|start_dragging")).first);
  EXPECT_TRUE(send("widget", call("plugin:clipboard-manager|write_text", {{"text", "分享"}})).first);
  // Without text the command fails before the host is called, so the list below holds a single
  // clipboard line.
  EXPECT_FALSE(send("widget", call("plugin:clipboard-manager|write_text")).first);
  EXPECT_TRUE(send("settings", call("plugin:dialog|message", {{"message", "完成"}, {"kind", "info"}})).first);
  EXPECT_EQ(send("settings", call("plugin:app|version")).second, "1.4.2");
  EXPECT_TRUE(send("settings", call("plugin:process|restart")).first);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"drag widget", "clipboard 分享", "message 完成", "restart"}));
}

TEST_F(BridgeTest, ClipboardImageArrivesAsDecodedBytes) {
  const std::string op = "plugin:clipboard-manager|write_image";
  // "iVBORw==" decodes to the four bytes 0x89, P, N, G. The host must receive these raw bytes and
  // not the base64 text.
  EXPECT_TRUE(send("settings", call(op, {{"image", "iVBORw=="}})).first);
  // This decodes to "refused", the value the fake host turns down; its reason must reach the page
  // unchanged.
  auto [refused_ok, refused] = send("settings", call(op, {{"image", "cmVmdXNlZA=="}}));
  EXPECT_FALSE(refused_ok);
  EXPECT_EQ(refused, "no clipboard owner");
  // A missing image, a number and invalid base64 all stop before the host, so they add no line to
  // its list.
  for (const Json& args : {Json::object(), Json{{"image", 5}}, Json{{"image", "not base64!"}}})
    EXPECT_FALSE(send("settings", call(op, args)).first) << args;
  EXPECT_EQ(host.calls, (std::vector<std::string>{"image \x89PNG", "image refused"}));
}

// The page's answer is the path the user picks, whenever that happens, and only then may
// the page write there.
TEST_F(BridgeTest, ADialogAnswersWhenTheUserHasChosen) {
  host.hold_dialog = true;
  std::vector<std::pair<bool, Json>> answers;
  // The bridge is called directly because the waiting helper would block here: no answer can come
  // until the test releases the held dialog further down.
  bridge.handle("settings", "quorin://localhost/", to_compact_json(call("plugin:dialog|open", {{"multiple", true}})),
                [&](bool ok, std::string json) { answers.emplace_back(ok, Json::parse(json)); });
  EXPECT_TRUE(answers.empty()) << answers.front().second;
  ASSERT_TRUE(host.held_dialog);

  const auto chosen = (home.home() / "notes.txt").string();
  // Running the stored callback plays the user's choice. The page gets its answer within this
  // call, and the write that follows shows that a late answer also makes the path writable.
  host.held_dialog(Json::array({chosen}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].first);
  EXPECT_EQ(answers[0].second, Json::array({chosen}));
  EXPECT_TRUE(send("settings", call("plugin:fs|write_text_file", {{"path", chosen}, {"contents", "x"}})).first);
}

// The page hears that the restart is under way before the event loop ends.
TEST_F(BridgeTest, RestartAnswersBeforeRestarting) {
  // The answer is written into the host's own call list, so one comparison shows the order of the
  // answer and the restart.
  bridge.handle("settings", "quorin://localhost/", to_compact_json(call("plugin:process|restart")),
                [&](bool ok, std::string json) { host.calls.push_back(fmt::format("answer {} {}", ok, json)); });
  EXPECT_EQ(host.calls, (std::vector<std::string>{"answer true null", "restart"}));
}

// Options of the wrong type make the desktop's reading throw: the page gets a failure, once,
// and the program goes on.
TEST_F(BridgeTest, AThrowingOperationAnswersAFailure) {
  // Holding is switched on, but the string "yes" makes the read of the option throw before that
  // flag matters, so no dialog is kept.
  host.hold_dialog = true;
  int answers = 0;
  bool answered_ok = true;
  bridge.handle("settings", "quorin://localhost/",
                to_compact_json(call("plugin:dialog|open", {{"options", {{"multiple", "yes"}}}})),
                [&](bool ok, std::string) {
                  ++answers;
                  answered_ok = ok;
                });
  // The counter catches both a lost answer and a second one; the version request afterwards shows
  // that the bridge still works.
  EXPECT_EQ(answers, 1);
  EXPECT_FALSE(answered_ok);
  EXPECT_EQ(send("settings", call("plugin:app|version")).second, "1.4.2");
}

// The label is text that ends up inside script source, so it has to be written as a JSON string.
// In the second case the quote, the backslash and the line break are each escaped; unescaped, they
// would end or break the string literal.
TEST(BridgeScriptTest, CallsTheEmbeddedScriptWithTheLabelAsAJsonString) {
  const struct {
    std::string label;
    std::string call;
  } cases[] = {
      {"widget", R"(("widget");)"},
      {"a\"b\\c\n</script>", R"(("a\"b\\c\n</script>");)"},
  };
  for (const auto& c : cases) {
    const std::string script = bridge_script(c.label);
    EXPECT_TRUE(script.starts_with("// The page's one door to the program")) << script.substr(0, 80);
    EXPECT_NE(script.find(R"(Object.defineProperty(window, "__QUORIN__")"), std::string::npos);
    // The call must come last, after the embedded script has defined what it calls.
    EXPECT_TRUE(script.ends_with(c.call)) << script.substr(script.size() - 40);
  }
}

}  // namespace
}  // namespace quorin::desktop
