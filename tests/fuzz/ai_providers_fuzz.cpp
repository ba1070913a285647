// ai_providers.json as the provider commands read it, and its records in the IPC form.
#include "ai_providers/provider_records.h"
#include "ai_providers/providers_file.h"
#include "common/json.h"
#include "fuzz_support.h"
#include "support/fake_key_store.h"

using namespace quorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = fuzz::fuzz_home() / ai_providers::kProvidersFileName;
  // A sealed key in the input is opened through a store in memory: no keyring is asked.
  static test::FakeKeyStore keys;
  fuzz::put_file(path, fuzz::as_text(data, size));
  const ai_providers::AiProviders catalogue = ai_providers::load_providers_from(keys, path);
  for (const auto& provider : catalogue.providers) (void)to_compact_json(ai_providers::to_json(provider));
  return 0;
}
