// mcp_config.json as the MCP commands read it, and the record written back.
#include "common/json.h"
#include "fuzz_support.h"
#include "mcp/mcp_config.h"

using namespace quorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = *mcp::mcp_config_path();
  fuzz::put_file(path, fuzz::as_text(data, size));
  auto loaded = mcp::load_mcp_config();
  if (!loaded) return 0;
  fuzz::require_round_trip(*loaded, mcp::write_mcp_config, mcp::read_mcp_config);
  return 0;
}
