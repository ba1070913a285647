/*
 * Checks a page's message and passes it on as a command. The message must come from the
 * application's origin, be a JSON object with a string "cmd", and, for framework operations, pass
 * the permission table before the dispatcher sees it. Each refusal here is answered through the
 * same reply callback, with its text encoded as a JSON string. The script built at the end sets up
 * the page's half of the exchange.
 */
#include "desktop/bridge.h"

#include "common/json.h"
#include "common/log.h"
#include "desktop/permissions.h"

namespace quorin::desktop {

// Generated at build time from bridge_script.js: a function expression taking the label.
extern const std::string_view kBridgeScriptSource;

namespace {

constexpr const char* kTarget = "quorin_lib::platform::app::bridge";

std::string failure_json(std::string_view text) { return to_compact_json(Json(std::string(text))); }

}  // namespace

std::string refused_operation_text(std::string_view key) { return fmt::format("{} not allowed", key); }

void Bridge::handle(const std::string& label, std::string_view page_uri, std::string_view message, const Reply& reply) {
  if (!is_app_origin(page_uri)) {
    logging::warn(kTarget,
                  fmt::format("IPC from {} in window {} refused: not the application's page", page_uri, label));
    reply(false, failure_json("IPC is only accepted from the application's own page"));
    return;
  }
  // Read as the dispatcher reads arguments: a key given twice keeps its last value.
  const auto message_json = parse_json_strict(message, keep_repeated_key);
  const Json* parsed = message_json ? &*message_json : nullptr;
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") || !(*parsed)["cmd"].is_string()) {
    reply(false, failure_json(R"(invalid IPC message: expected {"cmd": string, "args": object})"));
    return;
  }
  const std::string cmd = (*parsed)["cmd"].get<std::string>();
  // Missing or null args become {}, while an array or a string is refused, so the dispatcher
  // receives an object in each case.
  Json args = Json::object();
  if (auto it = parsed->find("args"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) {
      reply(false, failure_json(fmt::format("invalid args for command {}: expected an object", cmd)));
      return;
    }
    args = *it;
  }

  // Commands without the "plugin:" prefix skip the permission table and go straight to the
  // dispatcher.
  const bool framework = cmd.starts_with("plugin:");
  if (framework && !plugin_operation_granted(cmd, label, true)) {
    reply(false, failure_json(refused_operation_text(cmd)));
    return;
  }
  // A true result leaves the answer to the dispatcher; false means it did not take the command, so
  // the reply is still owed here.
  if (dispatcher_.invoke(cmd, to_compact_json(args), label, reply)) return;
  // A framework operation the table grants but no page of this application uses.
  reply(false, failure_json(framework ? fmt::format("{}: the application does not offer this operation",
                                                    refused_operation_text(cmd))
                                      : Dispatcher::not_found_text(cmd)));
}

std::string bridge_script(std::string_view label) {
  // Encoding the label as JSON quotes and escapes it, so the call ends in ("widget"); for that
  // label.
  return fmt::format("{}({});", kBridgeScriptSource, to_compact_json(Json(std::string(label))));
}

}  // namespace quorin::desktop
