// The MCP server's answer to one request from any local process: the request line and
// headers, then the JSON-RPC body, as the connection hands them over after reading them.
//
// Input, as text: "METHOD PATH" on the first line, header lines "Name: value" up to an
// empty line, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mcp/job_manager.h"
#include "mcp/job_worker.h"
#include "mcp/mcp_server.h"

using namespace quorin;
using namespace quorin::mcp;

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

HttpRequestHead read_head(std::string_view& text) {
  HttpRequestHead head;
  std::string_view request_line = trim(fuzz::take_line(text));
  const size_t space = request_line.find(' ');
  head.method = std::string(request_line.substr(0, space));
  head.path = space == std::string_view::npos ? "" : std::string(trim(request_line.substr(space + 1)));
  while (!text.empty()) {
    std::string_view line = fuzz::take_line(text);
    if (trim(line).empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim(line.substr(0, colon)));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string value(trim(line.substr(colon + 1)));
    // The first value of a header counts.
    if (name == "host" && !head.host) head.host = value;
    if (name == "origin" && !head.origin) head.origin = value;
    if (name == "content-type" && !head.content_type) head.content_type = value;
    if (name == "content-length" && !head.content_length) head.content_length = value;
  }
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const HttpRequestHead head = read_head(text);
  // A table of its own for each request, so that refused jobs do not pile up over the run.
  JobManager jobs;
  // Never started: every job it is handed is refused, as when the server's worker is stopped.
  JobWorker worker(jobs, JobWorkerOptions{.body = nullptr});
  McpContext context{jobs, worker};
  if (check_request_head(head, MCP_PORT)) return 0;
  if (head.path == "/health") {
    (void)handle_health(context);
  } else {
    (void)handle_message(context, head, text);
  }
  return 0;
}
