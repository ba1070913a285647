/*
 * Checks the conversion between JSON and the provider records, and the built-in catalogue made of
 * those records. The first tests feed provider_from_json and ai_providers_from_json with complete,
 * partial and mistyped input, then write a record with to_json and read it back. The others call
 * default_providers() and compare ids, order, addresses and model settings. The catalogue is built
 * anew on each call, which is why two results can be compared and why changed environment
 * variables show at once.
 */
#include "ai_providers/provider_records.h"

#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "ai_providers/ai_test_env.h"
#include "ai_providers/default_providers.h"

namespace quorin::ai_providers {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

TEST(ProviderRecordsTest, ReadingRules) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // A member with a default may be absent but not mistyped, and null does not stand for an absent
  // api_key. Integers are checked against their range instead of wrapping: 2147483648 is one above
  // the largest i32, and -1 does not fit a u32. A provider may also be an array in field order;
  // three elements are refused because created_at, the seventh, has no default, and an eighth
  // element is refused too.
  const Case cases[] = {
      {R"({"id":"p","display_name":"P","base_url":"u","created_at":5})", ""},
      {R"({"id":"p","display_name":"P","base_url":"u"})", "missing field `created_at`"},
      {R"({"id":"p","display_name":"P","created_at":5})", "missing field `base_url`"},
      {R"({"id":"p","display_name":"P","base_url":"u","created_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"p","display_name":"P","base_url":"u","created_at":5,"is_enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"id":"p","display_name":"P","base_url":"u","created_at":5,"api_key":null})",
       "invalid type: null, expected a string"},
      {R"({"id":"p","display_name":"P","base_url":"u","created_at":5,"models":[{"id":"m","display_name":"M"}]})",
       "missing field `api_model_name`"},
      {R"({"id":"p","display_name":"P","base_url":"u","created_at":5,"models":[{"id":"m","display_name":"M","api_model_name":"a","sort_order":2147483648}]})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id":"p","display_name":"P","base_url":"u","created_at":5,"models":[{"id":"m","display_name":"M","api_model_name":"a","max_tokens":-1}]})",
       "invalid value: integer `-1`, expected u32"},
      {R"(["p","P","u","k",false,[],5])", ""},
      {R"(["p","P","u"])", "invalid length 3, expected struct Provider with 7 elements"},
      {R"(["p","P","u","k",false,[],5,1])", "invalid length 8, expected struct Provider with 7 elements"},
      {R"("p")", "invalid type: string \"p\", expected struct Provider"},
  };
  for (const auto& c : cases) {
    auto read = provider_from_json(parse(c.json));
    // A successful read is mapped to the empty text, so one comparison covers both kinds of case
    // and a failure prints its input.
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.json;
  }
}

TEST(ProviderRecordsTest, AbsentMembersTakeTheirDefaults) {
  // Unknown members such as extra are skipped. The second model is an array of three elements,
  // which is enough here because the model fields after api_model_name have defaults.
  auto p = provider_from_json(
      parse(R"({"id":"p","display_name":"P","base_url":"u","created_at":-7,"extra":{"x":1},"models":[)"
            R"({"id":"m","display_name":"M","api_model_name":"a","max_tokens":null,"default_temperature":1},)"
            R"(["n","N","b"]]})"));
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->api_key, "");
  EXPECT_TRUE(p->is_enabled);
  // Creation times are signed, so one before 1970 is kept.
  EXPECT_EQ(p->created_at, -7);
  ASSERT_EQ(p->models.size(), 2u);
  // For the optional numbers null means the same as absent. The integer 1 is accepted as a
  // temperature and becomes 1.0.
  EXPECT_EQ(p->models[0].max_tokens, std::nullopt);
  EXPECT_EQ(p->models[0].default_temperature, std::optional<float>(1.0f));
  EXPECT_TRUE(p->models[1].is_enabled);
  EXPECT_FALSE(p->models[1].supports_vision);
  EXPECT_EQ(p->models[1].sort_order, 0);
  EXPECT_EQ(p->models[1].default_temperature, std::nullopt);

  // The catalogue itself has no default for version, even when its provider list is empty.
  auto catalogue = ai_providers_from_json(parse(R"({"providers":[]})"));
  ASSERT_FALSE(catalogue);
  EXPECT_EQ(catalogue.error(), "missing field `version`");
}

TEST(ProviderRecordsTest, RecordFormKeepsFieldOrderAndTheShortTemperature) {
  Provider p{.id = "p", .display_name = "P", .base_url = "u", .api_key = "sk-1", .created_at = 9};
  // 0.7f is not exactly 0.7. The record form has to print the short decimal, not the digits of the
  // value widened to double.
  p.models.push_back(Model{.id = "m", .display_name = "M", .api_model_name = "a", .default_temperature = 0.7f});
  p.models.push_back(Model{.id = "n", .display_name = "N", .api_model_name = "b", .max_tokens = 8192});
  // The text is compared whole because the field order is part of the form. Unset optional numbers
  // are written as null instead of being left out, and api_key appears in clear, unlike in the
  // catalogue file.
  EXPECT_EQ(to_compact_json(to_json(p)),
            R"({"id":"p","display_name":"P","base_url":"u","api_key":"sk-1","is_enabled":true,"models":[)"
            R"({"id":"m","display_name":"M","api_model_name":"a","is_enabled":true,"max_tokens":null,)"
            R"("default_temperature":0.7,"supports_vision":false,"sort_order":0},)"
            R"({"id":"n","display_name":"N","api_model_name":"b","is_enabled":true,"max_tokens":8192,)"
            R"("default_temperature":null,"supports_vision":false,"sort_order":0}],"created_at":9})");
  // Reading the output back has to give an equal record, so the short 0.7 must parse to the same
  // float it came from.
  auto back = provider_from_json(to_json(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(DefaultProvidersTest, ThirteenPresetsInOrderWithFreshIdsForTheBuiltInModels) {
  // Two catalogues are built so that ids generated per call can be told from fixed ones.
  const AiProviders first = default_providers();
  const AiProviders second = default_providers();
  EXPECT_EQ(first.version, 1u);
  std::vector<std::string> names;
  for (const auto& p : first.providers) {
    names.push_back(p.display_name);
    EXPECT_EQ(p.api_key, "");
    EXPECT_TRUE(p.is_enabled);
    for (const auto& m : p.models) {
      EXPECT_TRUE(m.is_enabled);
      EXPECT_FALSE(m.supports_vision);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"通义千问(推荐)", "DeepSeek", "智谱AI", "豆包", "硅基流动", "ollama",
                                             "lmstudio", "Kimi", "Gemini", "龙猫", "OpenAI", "小米", "Anthropic"}));

  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (size_t i = 0; i < first.providers.size(); ++i) {
    const auto& a = first.providers[i];
    const auto& b = second.providers[i];
    EXPECT_EQ(a.id, b.id);
    // The inner loop indexes both lists with the same j, so unequal sizes must end the test here.
    ASSERT_EQ(a.models.size(), b.models.size());
    for (size_t j = 0; j < a.models.size(); ++j) {
      // The models of the first four providers get a new UUID on each call. Those of the other
      // presets carry fixed ids and no temperature. Provider ids are fixed throughout, so a stored
      // catalogue and a new one agree on them.
      if (i < 4) {
        EXPECT_TRUE(std::regex_match(a.models[j].id, uuid4)) << a.models[j].id;
        EXPECT_NE(a.models[j].id, b.models[j].id);
      } else {
        EXPECT_EQ(a.models[j].id, b.models[j].id);
        EXPECT_EQ(a.models[j].default_temperature, std::nullopt);
      }
    }
  }
  const auto& deepseek = first.providers[1].models;
  EXPECT_EQ(deepseek[0].default_temperature, std::optional<float>(1.0f));
  EXPECT_EQ(deepseek[1].max_tokens, std::optional<uint32_t>(8192));
  EXPECT_EQ(deepseek[1].default_temperature, std::optional<float>(0.6f));
  EXPECT_EQ(first.providers[0].models[0].sort_order, 1);
  EXPECT_EQ(first.providers[3].models[1].sort_order, 2);
  EXPECT_EQ(first.providers[4].id, "05b99658-1555-4f5f-a3e5-31a419b184ac");
  EXPECT_EQ(first.providers[5].base_url, "http://localhost:11434/v1");
  EXPECT_EQ(first.providers[6].base_url, "http://localhost:1234/v1");
  EXPECT_EQ(first.providers[12].created_at, 1769330828);
}

TEST(DefaultProvidersTest, HostedPresetsReachTheChatCompletionsTheirServicesDocument) {
  // The client posts to the base URL followed by "/chat/completions"; each service documents
  // its OpenAI-compatible endpoint under a path of its own.
  const std::map<std::string, std::string> documented = {
      {"OpenAI", "https://api.openai.com/v1/chat/completions"},
      {"小米", "https://api.xiaomimimo.com/v1/chat/completions"},
      {"Anthropic", "https://api.anthropic.com/v1/chat/completions"},
  };
  // Filled only for presets found by name. A renamed or removed preset leaves its entry out, and
  // the comparison of the two maps then fails as well.
  std::map<std::string, std::string> posted;
  // The loop runs over a member of a temporary; binding it to the range keeps the whole catalogue
  // alive until the loop ends.
  for (const auto& p : default_providers().providers) {
    if (documented.contains(p.display_name)) posted[p.display_name] = p.base_url + "/chat/completions";
  }
  EXPECT_EQ(posted, documented);
}

TEST(DefaultProvidersTest, BuiltInServicesFollowTheirEnvironmentRoots) {
  {
    // One root ends with a slash and the other does not; both must join to the service path with
    // exactly one slash.
    test::ScopedEnv qwen("QUOR_QWEN_URL", "http://127.0.0.1:9/");
    test::ScopedEnv doubao("QUOR_DOUBAO_URL", "http://127.0.0.1:10");
    const AiProviders c = default_providers();
    EXPECT_EQ(c.providers[0].base_url, "http://127.0.0.1:9/compatible-mode/v1");
    EXPECT_EQ(c.providers[3].base_url, "http://127.0.0.1:10/api/v3");
  }
  // Empty counts as unset: the vendors' public hosts.
  test::ScopedEnv qwen("QUOR_QWEN_URL", "");
  test::ScopedEnv deepseek("QUOR_DEEPSEEK_URL", "");
  test::ScopedEnv zhipu("QUOR_ZHIPU_URL", "");
  test::ScopedEnv doubao("QUOR_DOUBAO_URL", "");
  // The overrides of the block above ended with it, so these addresses come from the empty values
  // alone.
  const AiProviders c = default_providers();
  EXPECT_EQ(c.providers[0].base_url, "https://dashscope.aliyuncs.com/compatible-mode/v1");
  EXPECT_EQ(c.providers[1].base_url, "https://api.deepseek.com/v1");
  EXPECT_EQ(c.providers[2].base_url, "https://open.bigmodel.cn/api/paas/v4");
  EXPECT_EQ(c.providers[3].base_url, "https://ark.cn-beijing.volces.com/api/v3");
}

}  // namespace
}  // namespace quorin::ai_providers
