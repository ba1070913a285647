// The update server's manifest as the update check reads it: the manifest, its version
// against this build's, and each platform's package entry.
#include "build_config.h"
#include "common/json.h"
#include "desktop/updater/update_manifest.h"
#include "desktop/updater/update_version.h"
#include "fuzz_support.h"

using namespace quorin;
using namespace quorin::desktop::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest = parse_update_manifest(fuzz::as_text(data, size));
  if (!manifest) return 0;
  static const SemanticVersion current = *parse_semantic_version(build::kVersion);
  (void)compare_versions(manifest->version, current);
  (void)compare_versions(current, manifest->version);
  (void)platform_package(*manifest, "linux-x86_64-tarball");
  for (const auto& [key, value] : manifest->platforms.items()) (void)platform_package(*manifest, key);
  (void)to_compact_json(
      Json{{"version", manifest->version_text}, {"body", manifest->notes}, {"date", manifest->pub_date}});
  return 0;
}
