/*
 * Supplies the built-in catalogue and the base URLs of four services. endpoint() maps a service to
 * an environment variable, a default root and a path; builtin_root() chooses between the first
 * two, and builtin_base_url() appends the third. default_providers() uses those URLs for its first
 * four entries, so an override in the environment ends up in the catalogue built at that moment.
 * The other nine entries carry literal URLs.
 */
#include "ai_providers/default_providers.h"

#include <cstdlib>

#include <uuid/uuid.h>

namespace quorin::ai_providers {
namespace {

// The pointers refer to string literals, which last as long as the program. `path` begins with a
// slash and ends without one, so it can be appended directly to a root.
struct BuiltinEndpoint {
  const char* variable;
  const char* default_root;
  const char* path;
};

// Returns references to function-local statics, so callers may hold on to them.
const BuiltinEndpoint& endpoint(BuiltinService service) {
  static const BuiltinEndpoint qwen{"QUOR_QWEN_URL", "https://dashscope.aliyuncs.com", "/compatible-mode/v1"};
  static const BuiltinEndpoint deepseek{"QUOR_DEEPSEEK_URL", "https://api.deepseek.com", "/v1"};
  static const BuiltinEndpoint zhipu{"QUOR_ZHIPU_URL", "https://open.bigmodel.cn", "/api/paas/v4"};
  static const BuiltinEndpoint doubao{"QUOR_DOUBAO_URL", "https://ark.cn-beijing.volces.com", "/api/v3"};
  switch (service) {
    case BuiltinService::Qwen: return qwen;
    case BuiltinService::DeepSeek: return deepseek;
    case BuiltinService::Zhipu: return zhipu;
    // Leaves the switch for the final return, so the function returns a value on every path. With
    // no default label, a compiler can warn when a new service is not handled here.
    case BuiltinService::Doubao: break;
  }
  return doubao;
}

// The display name and the API model name are separate because they can differ:
// "Doubao-Seed-1.6-flash" goes with "doubao-seed-1-6-flash-250828". An empty `temperature` leaves
// the model without a default one.
Model model(std::string id, std::string display_name, std::string api_model_name, uint32_t max_tokens,
            std::optional<float> temperature, int32_t sort_order) {
  Model m;
  m.id = std::move(id);
  m.display_name = std::move(display_name);
  m.api_model_name = std::move(api_model_name);
  m.max_tokens = max_tokens;
  m.default_temperature = temperature;
  m.sort_order = sort_order;
  return m;
}

// Fields not set here, `api_key` among them, keep the defaults of Provider.
Provider provider(std::string id, std::string display_name, std::string base_url, int64_t created_at,
                  std::vector<Model> models) {
  Provider p;
  p.id = std::move(id);
  p.display_name = std::move(display_name);
  p.base_url = std::move(base_url);
  p.created_at = created_at;
  p.models = std::move(models);
  return p;
}

}  // namespace

std::string builtin_root(BuiltinService service) {
  const auto& e = endpoint(service);
  std::string root = e.default_root;
  // A variable that is set but empty counts as unset. It is read on each call, so a change takes
  // effect at the next call but not in a catalogue already built.
  if (const char* value = std::getenv(e.variable); value && *value) root = value;
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

// The root has lost its trailing slashes, so a variable ending in "//" still gives a single slash
// before the path. A value made of slashes alone leaves an empty root, and the result is then just
// the path.
std::string builtin_base_url(BuiltinService service) { return builtin_root(service) + endpoint(service).path; }

std::string new_uuid_v4() {
  uuid_t bytes;
  uuid_generate_random(bytes);
  // 32 hex digits, 4 hyphens and the terminating NUL make 37.
  char text[37];
  uuid_unparse_lower(bytes, text);
  return text;
}

AiProviders default_providers() {
  // Each initialiser list is evaluated in order, so the new model ids are drawn in table order.
  AiProviders c;
  c.version = 1;
  // The ids of the first four entries must match the strings create_provider compares with; under
  // another spelling the id would go to the catalogue lookup and get the generic profile. Their
  // creation time is 0, unlike the fixed times further down.
  c.providers.push_back(
      provider("qwen", "通义千问(推荐)", builtin_base_url(BuiltinService::Qwen), 0,
               {model(new_uuid_v4(), "qwen2.5-72b-instruct", "qwen2.5-72b-instruct", 4096, 0.7f, 1),
                model(new_uuid_v4(), "qwen2.5-32b-instruct", "qwen2.5-32b-instruct", 4096, 0.7f, 2),
                model(new_uuid_v4(), "qwen2.5-14b-instruct", "qwen2.5-14b-instruct", 4096, 0.7f, 3)}));
  // The sort_order values do not begin at the same number everywhere: 1 for qwen, 0 here, and
  // doubao goes from 0 straight to 2.
  c.providers.push_back(provider("deepseek", "DeepSeek", builtin_base_url(BuiltinService::DeepSeek), 0,
                                 {model(new_uuid_v4(), "deepseek-chat", "deepseek-chat", 4096, 1.0f, 0),
                                  model(new_uuid_v4(), "deepseek-reasoner", "deepseek-reasoner", 8192, 0.6f, 1)}));
  c.providers.push_back(provider("zhipu", "智谱AI", builtin_base_url(BuiltinService::Zhipu), 0,
                                 {model(new_uuid_v4(), "glm-4-flash", "glm-4-flash", 4096, 0.7f, 0),
                                  model(new_uuid_v4(), "glm-4.5-flash", "glm-4.5-flash", 4096, 0.7f, 1),
                                  model(new_uuid_v4(), "glm-4.5-airx", "glm-4.5-airx", 4096, 0.7f, 2)}));
  c.providers.push_back(
      provider("doubao", "豆包", builtin_base_url(BuiltinService::Doubao), 0,
               {model(new_uuid_v4(), "Doubao-Seed-1.6-flash", "doubao-seed-1-6-flash-250828", 4096, 0.7f, 0),
                model(new_uuid_v4(), "deepseek-v3-1-terminus", "deepseek-v3-1-terminus", 4096, 0.7f, 2)}));
  // From here on the provider and model ids are literals, so repeated calls give the same ids and
  // anything stored under them still matches. Changing one would break that match. These models
  // also come without a default temperature.
  c.providers.push_back(provider("05b99658-1555-4f5f-a3e5-31a419b184ac", "硅基流动", "https://api.siliconflow.cn/v1",
                                 1768104694,
                                 {model("6ebd2c31-a6bf-424c-9010-d5d0ef7155a6", "Qwen2.5-7B-Instruct",
                                        "Pro/Qwen/Qwen2.5-7B-Instruct", 4096, std::nullopt, 1)}));
  // This entry and the next address servers on the user's own machine, hence plain http. Their key
  // can stay empty, as post_json then sends no Authorization header.
  c.providers.push_back(
      provider("d1b81157-142d-4d55-987b-699b54322e22", "ollama", "http://localhost:11434/v1", 1768108167,
               {model("d6da57a7-99b5-4a23-bf35-67cec5e6e123", "qwen3:4b", "qwen3:4b", 4096, std::nullopt, 0)}));
  c.providers.push_back(provider(
      "d33d51f3-1fea-45e8-bba8-24ce8c74b457", "lmstudio", "http://localhost:1234/v1", 1768114004,
      {model("683ba4ba-80f3-4d37-bb62-5993c74cf582", "qwen3-4b-2507", "qwen/qwen3-4b-2507", 4096, std::nullopt, 1)}));
  c.providers.push_back(provider(
      "0cd41859-9cd8-41d3-949c-eed744e41b13", "Kimi", "https://api.moonshot.cn/v1", 1769329559,
      {model("d63eac28-8d05-4a8c-9592-ff4de7d0286d", "moonshot-v1-8k", "moonshot-v1-8k", 4096, std::nullopt, 0)}));
  // The "/openai" suffix selects the OpenAI-compatible form of this API, the one that takes
  // chat-completions requests.
  c.providers.push_back(provider(
      "05b8e54d-6718-4e9f-bb00-556cabc350c2", "Gemini", "https://generativelanguage.googleapis.com/v1beta/openai",
      1769329967,
      {model("a370045f-d110-42b7-a5cc-df48c6a183a1", "gemini-2.0-flash", "gemini-2.0-flash", 4096, std::nullopt, 0)}));
  c.providers.push_back(provider("18a00137-81e1-4c0c-8526-0504133f5bda", "龙猫", "https://api.longcat.chat/openai",
                                 1769330028,
                                 {model("b28d15f1-ebde-430a-8a9d-998a5f5d6c88", "LongCat-Flash-Chat",
                                        "LongCat-Flash-Chat", 4096, std::nullopt, 0)}));
  c.providers.push_back(
      provider("fb73fdde-7058-4184-8b43-b09408a7596e", "OpenAI", "https://api.openai.com/v1", 1769330056,
               {model("7effa6b0-5288-4b86-9719-c2df5d00eaee", "gpt-4o", "gpt-4o", 4096, std::nullopt, 0)}));
  c.providers.push_back(provider(
      "713b42bb-e1a1-446a-8aa5-5d0bd6d06e18", "小米", "https://api.xiaomimimo.com/v1", 1769330776,
      {model("a8c3b920-78e0-475d-a5d7-ee4c9c1337cc", "mimo-v2-flash", "mimo-v2-flash", 4096, std::nullopt, 0)}));
  c.providers.push_back(provider("fb3e7a54-ef34-45ad-80b2-e7db81bc8571", "Anthropic", "https://api.anthropic.com/v1",
                                 1769330828,
                                 {model("b0791374-e784-4822-ba77-cf4c7397ca2c", "Claude 3.5 Haiku",
                                        "claude-3-5-haiku-20241022", 4096, std::nullopt, 0)}));
  return c;
}

}  // namespace quorin::ai_providers
