/*
 * Turns a parsed JSON-RPC request body into its answer for the MCP methods initialize, tools/list
 * and tools/call, and writes answers as JSON text. dispatch_json_rpc checks the request's shape
 * and id, then hands the id and, for a tool call, the params to a handler. The tool handlers share
 * the job store and the worker through McpContext: one creates and queues a job, the other two
 * look it up by its job_id. Failures come back as ordinary responses holding an error.
 * json_array_length and refuse_array_of_length let a caller turn down an array body of the wrong
 * length without building its value.
 */
#include "mcp/mcp_rpc.h"

#include <utility>

#include <fmt/format.h>

#include "build_config.h"
#include "common/json.h"
#include "common/log.h"
#include "common/quoted.h"

namespace quorin::mcp {
namespace {

constexpr const char* kTarget = "quorin_lib::mcp::mcp_server";
// Appears in the reasons for a wrong length or type, which unreadable_request puts in the log and
// not in the answer.
constexpr const char* kRecord = "struct JsonRpcRequest";

// The five codes from here are those JSON-RPC 2.0 predefines; the three after them lie in its
// range for server-defined errors, -32000 to -32099.
constexpr int32_t kParseError = -32700;
constexpr int32_t kInvalidRequest = -32600;
constexpr int32_t kMethodNotFound = -32601;
constexpr int32_t kInvalidParams = -32602;
constexpr int32_t kInternalError = -32603;
constexpr int32_t kQueueFull = -32003;
constexpr int32_t kJobNotFound = -32004;
constexpr int32_t kJobNotFinished = -32005;

std::string invalid_type(const RpcJson& value, std::string_view expected) {
  return json_invalid_type(Json(value), expected);
}

// A JSON null fails here as a wrong type, so `"method": null` is reported differently from an
// absent "method".
std::expected<std::string, std::string> read_text_field(const RpcJson& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// An explicit null counts as absent: a request with `"id": null` is answered without an "id"
// member.
std::optional<RpcJson> optional_value(RpcJson value) {
  if (value.is_null()) return std::nullopt;
  return value;
}

RpcJson text_content(std::string text) {
  return RpcJson::array({RpcJson{{"text", std::move(text)}, {"type", "text"}}});
}

RpcJson tool(const char* name, const char* description, const char* property, const char* property_description) {
  // The doubled braces around the property make it an object with one key; with a single pair the
  // JSON library would read the name and its description as a two-element array.
  RpcJson schema = {
      {"properties", {{property, {{"description", property_description}, {"type", "string"}}}}},
      {"required", RpcJson::array({property})},
      {"type", "object"},
  };
  return RpcJson{{"description", description}, {"inputSchema", std::move(schema)}, {"name", name}};
}

// The string member `key` of an object, or none (also when `value` is no object).
std::optional<std::string> string_member(const RpcJson& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  // A member of another type is treated like a missing one, so `{"job_id": 5}` is answered with
  // the missing-argument message.
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole number past the 64-bit integers is read as the nearest double and would be echoed
// changed ("1e+20"); one below the smallest rounds to it, so that bound is out as well.
bool id_out_of_range(const RpcJson& id) {
  // Integers that fit 64 bits are parsed as integers and leave here: 18446744073709551615 passes,
  // while 18446744073709551616 becomes the double 2^64 and is refused. At the other end
  // -9223372036854775809 rounds to -2^63, which is why that test includes equality. A small
  // fraction such as 1.5 passes.
  if (!id.is_number_float()) return false;
  const double value = id.get<double>();
  return value >= 0x1p64 || value <= -0x1p63;
}

std::string invalid_length(size_t length) {
  return fmt::format("invalid length {}, expected {} with 4 elements", length, kRecord);
}

// The answer carries no id, and the client sees only the fixed message. Valid JSON of the wrong
// shape ends here as well, through dispatch_json_rpc, and gets the same code as a parse failure.
JsonRpcResponse unreadable_request(const std::string& reason) {
  logging::error(kTarget, "[MCP] 请求解析失败: " + reason);
  return error_response(std::nullopt, JsonRpcError{kParseError, "Parse error", std::nullopt});
}

// Counts the elements of the outermost array while the parser checks the text; nothing is kept.
class ArrayCounter {
 public:
  using string_t = RpcJson::string_t;

  // These are the callbacks of the library's event parser; one that returns false stops the parse,
  // and sax_parse then returns false.
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(RpcJson::number_integer_t) { return value(); }
  bool number_unsigned(RpcJson::number_unsigned_t) { return value(); }
  bool number_float(RpcJson::number_float_t, const string_t&) { return value(); }
  bool string(string_t&) { return value(); }
  bool binary(RpcJson::binary_t&) { return false; }
  bool start_object(size_t) { return open(); }
  // A key is not an element; the value that follows it reports itself.
  bool key(string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  size_t elements = 0;

 private:
  // Only what sits directly in the outermost array counts: `[1,[2,3],{"a":4}]` gives 3, since 2, 3
  // and 4 arrive at depth 2.
  bool value() {
    if (depth_ == 1) ++elements;
    return true;
  }
  // As deep as the strict reader goes; deeper is left to it, to be refused with its own text.
  bool open() {
    if (depth_ == kMaxJsonDepth) return false;
    // Counted before the depth grows, so a nested array or object is one element of its parent,
    // and the outermost array, met at depth 0, does not count itself.
    value();
    ++depth_;
    return true;
  }
  // The parser reports an end only for a start it has accepted, so the depth cannot fall below
  // zero.
  bool close() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
};

}  // namespace

// None means the body is no array, is malformed or is nested too deep; an empty array gives 0, so
// callers must tell the two apart.
std::optional<size_t> json_array_length(std::string_view body) {
  const size_t first = body.find_first_not_of(" \t\n\r");
  // Looking at the first character spares a body that is an object a second full parse.
  if (first == std::string_view::npos || body[first] != '[') return std::nullopt;
  ArrayCounter counter;
  // The two flags demand that nothing follows the array and that comments are errors.
  if (!RpcJson::sax_parse(body.begin(), body.end(), &counter, nlohmann::detail::input_format_t::json, true, false)) {
    return std::nullopt;
  }
  return counter.elements;
}

// Logs and answers just as dispatch_json_rpc does for a built array of that length; meant for
// lengths other than 4.
JsonRpcResponse refuse_array_of_length(size_t length) { return unreadable_request(invalid_length(length)); }

std::expected<JsonRpcRequest, std::string> read_json_rpc_request(RpcJson value) {
  // Pointers into `value`, which must stay unchanged until the fields are moved out below; a null
  // pointer marks a key the object lacks.
  RpcJson* fields[4] = {};
  static constexpr const char* kKeys[4] = {"jsonrpc", "id", "method", "params"};
  // An array gives the fields by position in the order of kKeys: `["2.0", 7, "tools/list", null]`
  // is a request with id 7 and no params.
  if (value.is_array()) {
    if (value.size() != 4) return std::unexpected(invalid_length(value.size()));
    for (size_t i = 0; i < 4; ++i) fields[i] = &value[i];
  } else if (value.is_object()) {
    for (size_t i = 0; i < 4; ++i) {
      auto it = value.find(kKeys[i]);
      if (it != value.end()) fields[i] = &*it;
    }
  } else {
    return std::unexpected(invalid_type(value, kRecord));
  }

  JsonRpcRequest request;
  // Only "jsonrpc" and "method" are required. They are checked in this order, so when both are
  // missing the reason names "jsonrpc".
  for (size_t i : {size_t{0}, size_t{2}}) {
    if (!fields[i]) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
    auto text = read_text_field(*fields[i]);
    if (!text) return std::unexpected(text.error());
    (i == 0 ? request.jsonrpc : request.method) = std::move(*text);
  }
  if (fields[1]) request.id = optional_value(std::move(*fields[1]));
  if (fields[3]) request.params = optional_value(std::move(*fields[3]));
  return request;
}

RpcJson to_json(const JsonRpcResponse& response) {
  RpcJson out = RpcJson::object();
  out["jsonrpc"] = "2.0";
  if (response.id) out["id"] = *response.id;
  // A fixed result takes precedence over an ordinary one, here and in to_wire_json.
  if (response.fixed_result) {
    out["result"] = response.fixed_result->value;
  } else if (response.result) {
    out["result"] = *response.result;
  }
  if (response.error) {
    RpcJson error = {{"code", response.error->code}, {"message", response.error->message}};
    if (response.error->data) error["data"] = *response.error->data;
    out["error"] = std::move(error);
  }
  return out;
}

// Compact output with non-ASCII text kept as UTF-8. Invalid UTF-8 is replaced with U+FFFD; the
// library's default handler would throw instead.
std::string to_wire_json(const RpcJson& value) { return value.dump(-1, ' ', false, RpcJson::error_handler_t::replace); }

std::string to_wire_json(const JsonRpcResponse& response) {
  // Errors and answers without a result take the general way; what is assembled below must match
  // to_json's output, for example `{"id":7,"jsonrpc":"2.0","result":{}}`.
  if (response.error || (!response.fixed_result && !response.result)) return to_wire_json(to_json(response));
  // The members in the order to_json sorts them: "id", "jsonrpc", "result"; the result is
  // written where it is, not copied into a whole answer first.
  std::string out = '{' + (response.id ? R"("id":)" + to_wire_json(*response.id) + "," : std::string());
  out += R"("jsonrpc":"2.0","result":)";
  if (response.fixed_result)
    out += response.fixed_result->wire;
  else
    out += to_wire_json(*response.result);
  out += '}';
  return out;
}

JsonRpcError method_not_found() { return JsonRpcError{kMethodNotFound, "Method not found", std::nullopt}; }

JsonRpcError invalid_params(std::string message) {
  return JsonRpcError{kInvalidParams, std::move(message), std::nullopt};
}

// The response is filled by position: id, result, error, and last the pointer to a fixed result,
// set only by handle_tools_list.
JsonRpcResponse error_response(std::optional<RpcJson> id, JsonRpcError error) {
  return JsonRpcResponse{std::move(id), std::nullopt, std::move(error)};
}

JsonRpcResponse success_response(std::optional<RpcJson> id, RpcJson result) {
  return JsonRpcResponse{std::move(id), std::move(result), std::nullopt};
}

JsonRpcResponse handle_initialize(std::optional<RpcJson> id) {
  logging::info(kTarget, "[MCP] 处理 initialize 请求");
  // The empty object has to be spelled out, as bare braces would become a JSON null.
  RpcJson result = {
      {"capabilities", {{"tools", RpcJson::object()}}},
      {"protocolVersion", kProtocolVersion},
      {"serverInfo", {{"name", kServerName}, {"version", build::kVersion}}},
  };
  return success_response(std::move(id), std::move(result));
}

namespace {

FixedResult make_tools_list() {
  RpcJson tools = RpcJson::array({
      tool("transcribe_file",
           "提交音视频转录任务。立即返回 job_id，使用 get_transcription_status 查询进度，使用 "
           "get_transcription_result 获取结果。支持格式：mp4, mp3, wav, flac, aac, m4a, ogg, mkv, webm, mov。",
           "file_path", "音视频文件的绝对路径"),
      tool("get_transcription_status",
           "查询转录任务的状态和进度。返回 status (pending/running/completed/failed) 和 progress (0-100)。", "job_id",
           "由 transcribe_file 返回的任务 ID"),
      tool("get_transcription_result", "获取已完成转录任务的结果文本。任务必须处于 completed 状态。", "job_id",
           "由 transcribe_file 返回的任务 ID"),
  });
  RpcJson value = {{"tools", std::move(tools)}};
  // Serialized before `value` is moved from in the next statement; both forms must describe the
  // same list, since to_json uses one and to_wire_json the other.
  std::string wire = to_wire_json(value);
  return FixedResult{std::move(value), std::move(wire)};
}

}  // namespace

JsonRpcResponse handle_tools_list(std::optional<RpcJson> id) {
  logging::info(kTarget, "[MCP] 处理 tools/list 请求");
  // Built on the first call, which the language makes safe between threads, and then shared.
  // Responses hold only a pointer to it, so it must not be a plain local.
  static const FixedResult tools_list = make_tools_list();
  return JsonRpcResponse{std::move(id), std::nullopt, std::nullopt, &tools_list};
}

JsonRpcResponse handle_tools_call(McpContext& context, std::optional<RpcJson> id,
                                  const std::optional<RpcJson>& params) {
  if (!params) return error_response(std::move(id), invalid_params("缺少 params 参数"));
  auto name = string_member(*params, "name");
  if (!name) return error_response(std::move(id), invalid_params("缺少 name 参数"));
  // "arguments" may be of any JSON type here; the tools read it through string_member, so a null
  // or an array ends as a missing argument.
  auto arguments = params->is_object() ? params->find("arguments") : params->end();
  if (!params->is_object() || arguments == params->end()) {
    return error_response(std::move(id), invalid_params("缺少 arguments 参数"));
  }
  if (logging::enabled(logging::Level::Info)) {
    logging::info(kTarget, "[MCP] 处理 tools/call 请求: tool=" + log_excerpt(*name));
  }
  if (*name == "transcribe_file") return tool_transcribe_file(context, std::move(id), *arguments);
  if (*name == "get_transcription_status") return tool_get_transcription_status(context, std::move(id), *arguments);
  if (*name == "get_transcription_result") return tool_get_transcription_result(context, std::move(id), *arguments);
  return error_response(std::move(id), invalid_params("未知工具: " + *name));
}

JsonRpcResponse tool_transcribe_file(McpContext& context, std::optional<RpcJson> id, const RpcJson& arguments) {
  auto file_path = string_member(arguments, "file_path");
  if (!file_path) return error_response(std::move(id), invalid_params("缺少 file_path 参数"));
  logging::info(kTarget, "[MCP] 提交转录任务: " + log_excerpt(*file_path));
  // The path is moved away here, so it has to be logged before. The job is created before it is
  // queued because the worker is given only its id.
  const std::string job_id = context.jobs.create_job(std::move(*file_path));
  if (auto queued = context.worker.enqueue_job(job_id); !queued) {
    // The refused job stays readable as failed, though its id is never handed out.
    context.jobs.fail_job(job_id, queued.error());
    // A full queue has its own code so that a client can tell it from other failures and retry;
    // the match is on the exact error text.
    if (queued.error() == "queue_full") {
      return error_response(std::move(id), JsonRpcError{kQueueFull, "任务队列已满，请稍后重试", std::nullopt});
    }
    return error_response(std::move(id), JsonRpcError{kInternalError, "提交任务失败: " + queued.error(), std::nullopt});
  }
  RpcJson result = {
      {"content", text_content("任务已提交，job_id: " + job_id)},
      {"job_id", job_id},
      {"status", "pending"},
  };
  return success_response(std::move(id), std::move(result));
}

JsonRpcResponse tool_get_transcription_status(McpContext& context, std::optional<RpcJson> id,
                                              const RpcJson& arguments) {
  auto job_id = string_member(arguments, "job_id");
  if (!job_id) return error_response(std::move(id), invalid_params("缺少 job_id 参数"));
  auto job = context.jobs.get_job(*job_id);
  if (!job) return error_response(std::move(id), JsonRpcError{kJobNotFound, "任务不存在或已过期", std::nullopt});

  const std::string_view status = job_status_text(job->status);
  // The general text, replaced below for a pending job with a known place or a failed job with a
  // message. A pending job at place 3 reads "任务状态: pending, 队列位置: 3".
  std::string text = fmt::format("任务状态: {}, 进度: {}%", status, job->progress);
  RpcJson result = {{"job_id", *job_id}, {"progress", job->progress}, {"status", status}};
  if (job->status == JobStatus::Pending) {
    // The worker may take the job between the two reads; it then has no place.
    if (auto position = context.jobs.job_queue_position(*job_id)) {
      result["queue_position"] = *position;
      text = fmt::format("任务状态: pending, 队列位置: {}", *position);
    }
  }
  if (job->status == JobStatus::Failed && job->error_message) {
    result["error_message"] = *job->error_message;
    text = "任务失败: " + *job->error_message;
  }
  // Added last, once the text is settled. A failed job is still a successful answer here, as the
  // query itself worked.
  result["content"] = text_content(std::move(text));
  return success_response(std::move(id), std::move(result));
}

JsonRpcResponse tool_get_transcription_result(McpContext& context, std::optional<RpcJson> id,
                                              const RpcJson& arguments) {
  auto job_id = string_member(arguments, "job_id");
  if (!job_id) return error_response(std::move(id), invalid_params("缺少 job_id 参数"));
  auto job = context.jobs.get_job(*job_id);
  if (!job) return error_response(std::move(id), JsonRpcError{kJobNotFound, "任务不存在或已过期", std::nullopt});

  // A failed job is reported as a result with "isError" true, whereas one that has not finished
  // gets a JSON-RPC error, so a client can tell "ask again later" from a final outcome.
  switch (job->status) {
    case JobStatus::Completed:
      return success_response(
          std::move(id),
          RpcJson{{"content", text_content(job->result.value_or(""))}, {"isError", false}, {"job_id", *job_id}});
    case JobStatus::Failed:
      return success_response(std::move(id),
                              RpcJson{{"content", text_content("转录失败: " + job->error_message.value_or("未知错误"))},
                                      {"isError", true},
                                      {"job_id", *job_id}});
    case JobStatus::Pending:
    case JobStatus::Running: break;
  }
  return error_response(std::move(id), JsonRpcError{kJobNotFinished, "任务尚未完成", std::nullopt});
}

JsonRpcResponse dispatch_json_rpc(McpContext& context, RpcJson body) {
  auto request = read_json_rpc_request(std::move(body));
  if (!request) return unreadable_request(request.error());
  // Refused before any handler runs, so no job is created for it, and answered without an id
  // because the one read may differ from the one sent.
  if (request->id && id_out_of_range(*request->id)) {
    logging::warn(kTarget, "[MCP] 无效请求: id 超出 64 位整数范围");
    return error_response(std::nullopt, JsonRpcError{kInvalidRequest, "Invalid Request", std::nullopt});
  }
  // Every request logs this line: its text is built only when the level lets it through.
  if (logging::enabled(logging::Level::Info)) {
    logging::info(kTarget, "[MCP] 收到请求: method=" + log_excerpt(request->method));
  }
  std::optional<RpcJson> id = request->id;
  if (request->method == "initialize") return handle_initialize(std::move(id));
  if (request->method == "tools/list") return handle_tools_list(std::move(id));
  if (request->method == "tools/call") return handle_tools_call(context, std::move(id), request->params);
  logging::warn(kTarget, "[MCP] 未知方法: " + log_excerpt(request->method));
  return error_response(std::move(id), method_not_found());
}

}  // namespace quorin::mcp
