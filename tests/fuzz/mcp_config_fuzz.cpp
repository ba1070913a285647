// mcp_config.json as the MCP commands read it, and the record written back.
#include <cstdlib>

#include "common/json.h"
#include "fuzz_support.h"
#include "mcp/mcp_config.h"

using namespace quorin;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = *mcp::mcp_config_path();
  fuzz::put_file(path, fuzz::as_text(data, size));
  auto loaded = mcp::load_mcp_config();
  if (!loaded) return 0;
  auto again = mcp::read_mcp_config(mcp::write_mcp_config(*loaded));
  if (!again || *again != *loaded) std::abort();
  return 0;
}
