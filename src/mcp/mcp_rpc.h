#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/job_manager.h"
#include "mcp/job_worker.h"

// The JSON-RPC 2.0 side of the MCP server: the request and response records, the error
// answers and the three methods "initialize", "tools/list" and "tools/call" with the tools
// "transcribe_file", "get_transcription_status" and "get_transcription_result". Nothing here
// waits: each answer comes from the job table as it is now.
//
// Threads: any; the operations hold no lock of their own.
namespace quorin::mcp {

// A generic JSON value whose objects keep their keys in ascending byte order, as every value
// the server writes does.
using RpcJson = nlohmann::json;

inline constexpr const char* kProtocolVersion = "2024-11-05";
inline constexpr const char* kServerName = "quorin";

struct JsonRpcRequest {
  std::string jsonrpc;
  std::optional<RpcJson> id;  // a JSON null counts as absent
  std::string method;
  std::optional<RpcJson> params;  // likewise
};

// From an object (other members ignored) or an array of exactly the four values in field
// order. The error names the record "struct JsonRpcRequest"; it only reaches the log.
std::expected<JsonRpcRequest, std::string> read_json_rpc_request(RpcJson value);

struct JsonRpcError {
  int32_t code = 0;
  std::string message;
  std::optional<RpcJson> data;
};

// A result that never changes, built and serialised once for the life of the program.
struct FixedResult {
  RpcJson value;
  std::string wire;  // to_wire_json(value)
};

struct JsonRpcResponse {
  std::optional<RpcJson> id;
  std::optional<RpcJson> result;
  std::optional<JsonRpcError> error;
  // Stands for `result` when the answer is a fixed one.
  const FixedResult* fixed_result = nullptr;
};

// {"error"?, "id"?, "jsonrpc": "2.0", "result"?}; absent members are left out.
RpcJson to_json(const JsonRpcResponse& response);

// A compact text of a server value; bytes that are not UTF-8 are replaced.
std::string to_wire_json(const RpcJson& value);

// The compact text of to_json(response); a fixed result goes in as it was serialised.
std::string to_wire_json(const JsonRpcResponse& response);

JsonRpcError method_not_found();
JsonRpcError invalid_params(std::string message);
JsonRpcResponse error_response(std::optional<RpcJson> id, JsonRpcError error);
JsonRpcResponse success_response(std::optional<RpcJson> id, RpcJson result);

// What the tools work on: the job table and the worker's queue.
struct McpContext {
  JobManager& jobs;
  JobWorker& worker;
};

JsonRpcResponse handle_initialize(std::optional<RpcJson> id);
JsonRpcResponse handle_tools_list(std::optional<RpcJson> id);
JsonRpcResponse handle_tools_call(McpContext& context, std::optional<RpcJson> id, const std::optional<RpcJson>& params);

JsonRpcResponse tool_transcribe_file(McpContext& context, std::optional<RpcJson> id, const RpcJson& arguments);
JsonRpcResponse tool_get_transcription_status(McpContext& context, std::optional<RpcJson> id, const RpcJson& arguments);
JsonRpcResponse tool_get_transcription_result(McpContext& context, std::optional<RpcJson> id, const RpcJson& arguments);

// The number of elements of `body` when it is a well-formed JSON array that the strict reader
// would take (nested at most kMaxJsonDepth deep); none for any other body. Nothing of it is
// built: an array of any length but four is no request, and a batch of ten thousand requests
// would otherwise take megabytes of the heap of the thread that reads it.
std::optional<size_t> json_array_length(std::string_view body);

// The answer to a body that is an array of `length` elements, `length` not four: it is logged as
// a request that cannot be read and gets -32700 without an id.
JsonRpcResponse refuse_array_of_length(size_t length);

// Reads the request, logs it and answers it: a request that cannot be read gets -32700
// without an id; one whose id is a number past the 64-bit integers, which could not be
// echoed as sent, gets -32600 without an id; a method that is none of the three gets -32601.
JsonRpcResponse dispatch_json_rpc(McpContext& context, RpcJson body);

}  // namespace quorin::mcp
