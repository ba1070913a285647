/*
 * Turns a command name and JSON text into a run of the registered body, and its result back into
 * JSON text for the responder. invoke parses the arguments, builds a context that the running body
 * shares, and starts the body on the thread its mode names. The reply in that context lets only
 * the first answer through, whether it comes from the body or from the code around it. call puts a
 * blocking wait on top of invoke.
 */
#include "core/dispatcher.h"

#include <atomic>
#include <exception>
#include <future>
#include <memory>

#include "common/runtime.h"

namespace quorin {

// Has three outcomes: an error for a raw byte body, a null pointer for a missing key, or a pointer
// into payload_ that lives as long as these arguments.
std::expected<const Json*, std::string> CommandArgs::find(const char* key) const {
  if (!payload_) {
    return std::unexpected(invalid(
        key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  // JSON that is not an object, such as [1,2], counts as having no keys: get reports the key
  // missing and get_optional reads it as absent.
  if (!payload_->is_object()) return nullptr;
  auto it = payload_->find(key);
  if (it == payload_->end()) return nullptr;
  return &*it;
}

std::string CommandArgs::invalid(const char* key, const std::string& reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string CommandArgs::missing_reason(const char* key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

// Adding a name again replaces its earlier mode and body.
void Dispatcher::add(std::string name, RunMode mode, CommandBody body) {
  commands_.insert_or_assign(std::move(name), Entry{mode, std::move(body)});
}

namespace {

void answer(const Dispatcher::Responder& respond, const CommandResult& result) {
  if (result) {
    respond(true, to_compact_json(*result));
  } else {
    respond(false, to_compact_json(result.error().value));
  }
}

// A body that throws (a library error it did not turn into a value) still answers its
// call with a failure; it must not take the event loop or a runtime worker down with it.
CommandResult run_body(const CommandBody& body, CommandContext& context) {
  try {
    return body(context);
  } catch (const std::exception& e) {
    return std::unexpected(CommandFailure(std::string(e.what())));
  } catch (...) {
    return std::unexpected(CommandFailure("unknown error"));
  }
}

std::optional<Json> read_payload(std::optional<std::string_view> args) {
  if (!args) return std::nullopt;
  // Empty text means a call without arguments, while an absent one means raw bytes, for which each
  // lookup fails.
  if (args->empty()) return Json::object();
  // Text the reader refuses (not JSON, nested too deep) cannot name arguments: it is treated
  // as a raw byte body. A key given twice keeps its last value.
  auto parsed = parse_json_strict(*args, keep_repeated_key);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

bool Dispatcher::invoke(const std::string& name, std::optional<std::string_view> args, const std::string& label,
                        Responder respond) {
  auto it = commands_.find(name);
  if (it == commands_.end()) return false;
  const Entry& entry = it->second;
  // Shared by pointer because copying the reply copies its closure; with a flag in each copy, two
  // copies could both answer.
  auto sent = std::make_shared<std::atomic_flag>();
  CommandReply reply = [respond = std::move(respond), sent](const CommandResult& result) {
    if (!sent->test_and_set()) answer(respond, result);
  };
  // The context is on the heap because a pooled body runs on after invoke returns. The arguments
  // are parsed here, so the caller's text need not outlive this call.
  auto context = std::make_shared<CommandContext>(
      CommandContext{app_, CommandArgs(name, read_payload(args)), label, std::move(reply)});
  auto run = [body = entry.body, context] {
    auto result = run_body(body, *context);
    // A failure is sent even after answer_later; if the body has already answered, the flag drops
    // it.
    if (!context->answers_later || !result) context->reply(result);
  };
  switch (entry.mode) {
    case RunMode::Direct: run(); break;
    case RunMode::Task: rt::spawn(std::move(run)); break;
    case RunMode::Blocking: rt::spawn_blocking_detached(std::move(run)); break;
    case RunMode::Network: rt::spawn_network_detached(std::move(run)); break;
  }
  return true;
}

Dispatcher::Answer Dispatcher::call(const std::string& name, std::string_view args_json, const std::string& label) {
  // Shared because a Responder must be copyable and a promise is not.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  bool handled = invoke(name, args_json, label,
                        [promise](bool ok, std::string json) { promise->set_value(Answer{ok, std::move(json)}); });
  // The responder is not called for an unknown name, so waiting on the future here would never
  // end.
  if (!handled) return Answer{false, to_compact_json(Json(not_found_text(name)))};
  return future.get();
}

}  // namespace quorin
