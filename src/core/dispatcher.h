#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/json.h"
#include "core/app_handle.h"
#include "core/command_error.h"

namespace quorin {

// A command's failure as the front end receives it: an error text (a JSON string) or a
// CommandError (its JSON object).
struct CommandFailure {
  Json value;
  CommandFailure(std::string text) : value(std::move(text)) {}
  CommandFailure(const char* text) : value(std::string(text)) {}
  CommandFailure(const CommandError& error) : value(error.to_json()) {}
};

using CommandResult = std::expected<Json, CommandFailure>;

// The answer of a command whose body succeeds with nothing: null, or its error text.
inline CommandResult null_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(CommandFailure(done.error()));
  return Json(nullptr);
}

// The named JSON arguments of one call. `payload` is empty when the call carried raw bytes.
class CommandArgs {
 public:
  CommandArgs(std::string command, std::optional<Json> payload)
      : command_(std::move(command)), payload_(std::move(payload)) {}

  // A required argument; its failure is the full "invalid args ..." text.
  template <class T>
  std::expected<T, CommandFailure> get(const char* key) const {
    auto member = find(key);
    if (!member) return std::unexpected(CommandFailure(member.error()));
    if (*member == nullptr) return std::unexpected(CommandFailure(invalid(key, missing_reason(key))));
    // A member that is present but null is decoded like any value (and fails unless T allows it).
    auto decoded = decode_json<T>(**member);
    if (!decoded) return std::unexpected(CommandFailure(invalid(key, decoded.error())));
    return std::move(*decoded);
  }

  // An optional argument: missing or null reads as absent.
  template <class T>
  std::expected<std::optional<T>, CommandFailure> get_optional(const char* key) const {
    auto member = find(key);
    if (!member) return std::unexpected(CommandFailure(member.error()));
    if (*member == nullptr || (*member)->is_null()) return std::optional<T>{};
    auto decoded = decode_json<T>(**member);
    if (!decoded) return std::unexpected(CommandFailure(invalid(key, decoded.error())));
    return std::optional<T>(std::move(*decoded));
  }

  const std::string& command() const { return command_; }
  // The arguments as sent; none for a raw byte body.
  const std::optional<Json>& payload() const { return payload_; }

 private:
  // The member, null when missing, or the bytes-payload failure.
  std::expected<const Json*, std::string> find(const char* key) const;
  std::string invalid(const char* key, const std::string& reason) const;
  std::string missing_reason(const char* key) const;

  std::string command_;
  std::optional<Json> payload_;
};

// Answers one call; only its first use is sent.
using CommandReply = std::function<void(const CommandResult&)>;

struct CommandContext {
  AppHandle& app;
  CommandArgs args;
  std::string label;  // the calling window
  // Set by the dispatcher; see answer_later.
  CommandReply reply;
  bool answers_later = false;

  AppState& state() { return app.state(); }

  // For a body whose answer comes after it returns (a dialog the user closes) or must go
  // out before its last step: the channel answers the call, from any thread. What the body
  // returns is then dropped, unless it is a failure and nothing has been answered yet.
  CommandReply answer_later() {
    answers_later = true;
    return reply;
  }
};

// Where a command's body runs; whichever thread runs it also answers.
enum class RunMode {
  // On the calling thread (the event loop), answered before `invoke` returns: short work only.
  Direct,
  // On the task pool: short asynchronous work that never waits for blocking work.
  Task,
  // On the blocking pool: bodies that wait (downloads, network requests, inference, large
  // file work). Their blocking steps run in line there (rt::run_blocking), so the task
  // pool stays free.
  Blocking,
  // On the network pool: bodies that wait on a remote service (AI requests). Their pool is
  // small and their own, so a silent service delays only its kind, never the blocking work
  // that dictation needs.
  Network,
};

using CommandBody = std::function<CommandResult(CommandContext&)>;

// Reads arguments into locals, returning the argument failure from the enclosing body.
#define QUORIN_ARG(var, type, ctx, key)                                 \
  auto var##_arg = (ctx).args.get<type>(key);                           \
  if (!var##_arg) return std::unexpected(std::move(var##_arg.error())); \
  type var = std::move(*var##_arg)

// Matches command names to their bodies, reads arguments, runs each body where its
// RunMode says and encodes answers. Independent of any transport. `add` is called during
// set-up only; `invoke` from any thread afterwards.
class Dispatcher {
 public:
  explicit Dispatcher(AppHandle& app) : app_(app) {}

  void add(std::string name, RunMode mode, CommandBody body);
  bool contains(const std::string& name) const { return commands_.contains(name); }

  // One-shot answer channel: ok, and the JSON text of the success or failure value.
  using Responder = std::function<void(bool ok, std::string json)>;

  // `args` is the JSON text of the arguments object, or empty optional for a raw byte
  // body. Returns false, without answering, when the name is unknown.
  bool invoke(const std::string& name, std::optional<std::string_view> args, const std::string& label,
              Responder respond);

  struct Answer {
    bool ok;
    std::string json;
  };
  // Calls a command and waits for its answer; an unknown name answers the framework's
  // "Command {name} not found" failure. For tests and other threads of their own: never
  // called on a pool thread.
  Answer call(const std::string& name, std::string_view args_json = "{}", const std::string& label = "settings");

  static std::string not_found_text(const std::string& name) { return fmt::format("Command {} not found", name); }

 private:
  struct Entry {
    RunMode mode;
    CommandBody body;
  };
  AppHandle& app_;
  std::unordered_map<std::string, Entry> commands_;
};

}  // namespace quorin
