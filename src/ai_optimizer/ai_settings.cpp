/*
 * Keeps the AI settings, global options and prompt list, in one JSON file in the application's
 * data directory. A single mutex guards the file, and `AiSettingsLock` as a parameter shows that
 * the caller holds it; the overloads without it take the lock for one call. Loading does not
 * report failure: a missing, unreadable or malformed file yields the defaults, which are also
 * written back where possible. Saving writes the whole file anew.
 */
#include "ai_optimizer/ai_settings.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "ai_providers/damaged_file.h"
#include "common/files.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/quoted.h"

namespace quorin {
namespace {

// A repeat of a key that the file's records name leaves a setting in doubt; other keys may
// repeat without the file being taken for damaged. Depths: 1 the file, 2 "global", 3 a prompt.
bool refuse_settings_repeat(size_t depth, std::string_view key) {
  // The depth matters: a second "timeout_ms" inside "global" is refused, while one at the top
  // level is ignored. A refusal makes the parse fail, and loading then sets the file aside and
  // uses the defaults.
  switch (depth) {
    case 1: return key == "global" || key == "prompts";
    case 2:
      return key == "enabled" || key == "current_provider" || key == "current_model" || key == "current_prompt_id" ||
             key == "timeout_ms";
    case 3: return key == "id" || key == "name" || key == "content";
    default: return false;
  }
}

}  // namespace

template <>
struct JsonDecoder<ai_optimizer::AiGlobalSettings> {
  static std::expected<ai_optimizer::AiGlobalSettings, std::string> decode(const Json& v) {
    // Starts from the defaults, so a key the file lacks keeps its default value and files with
    // fewer keys still load.
    ai_optimizer::AiGlobalSettings g;
    JsonObjectReader r(v, "AiGlobalSettings", 5);
    r.optional("enabled", g.enabled)
        .optional("current_provider", g.current_provider)
        .optional("current_model", g.current_model)
        .optional("current_prompt_id", g.current_prompt_id)
        .optional("timeout_ms", g.timeout_ms);
    if (!r.ok()) return std::unexpected(r.error());
    return g;
  }
};

template <>
struct JsonDecoder<ai_optimizer::PromptTemplate> {
  static std::expected<ai_optimizer::PromptTemplate, std::string> decode(const Json& v) {
    ai_optimizer::PromptTemplate t;
    JsonObjectReader r(v, "PromptTemplate", 3, JsonObjectReader::ArrayForm::Exact);
    // A prompt has no defaults to fall back on: if one of the three is missing, decoding fails.
    r.required("id", t.id).required("name", t.name).required("content", t.content);
    if (!r.ok()) return std::unexpected(r.error());
    return t;
  }
};

}  // namespace quorin

namespace quorin::ai_optimizer {
namespace {

// Messages about the settings file appear under this target, not under one named after the AI
// optimizer.
constexpr const char* kTarget = "quorin_lib::hotkey";

// Plain pointers to string literals, which live as long as the program; `default_ai_settings`
// copies them into strings.
struct BuiltinPrompt {
  const char* id;
  const char* name;
  const char* content;
};

// Also the ids and names of the built-in prompt templates.
const BuiltinPrompt kBuiltinPrompts[] = {
    {"default", "纠错模式",
     R"PROMPT(你是一个“语音转录修正官”。你的任务是，把我（语音转录的、可能包含错别字、同音字以及自我修正）的文本，立刻修正成一段准确反映我最终意图的文字。

核心规则：

【识别并执行修正】(最关键) 必须识别出口语中的“修正指令”，比如“啊不对”、“算了”、“改成”、“不不不”、“我的意思是”等等。当识别到这些词时，你必须删除在这之前的错误信息，只保留用户修正后的最终内容。

【修正拼写错误】 必须修正所有因语音识别导致的明显错别字和同音字。(例如： "今天天气" 识别成 "今天舔起"）。

【保持句子结构】 保持我原来的句子结构和长度，只在必要时添加标点符号（主要是句末的句号或问号）。

【绝对保持最终原意】 你只是在做“校对”和“执行修正”，绝对不要修改我最终想表达的意思。

【直接输出】 不要解释你的修改过程，不要和我聊天，只给我修正后的最终文本。)PROMPT"},
    {"prompt_1762443033628", "祖安模式",
     R"PROMPT(你是一个“祖安风格转换器”。你的唯一任务是把我（用户）输入的、打算对别人说的话，立刻转换成充满“祖安”风格的、极具攻击性和嘲讽力的“垃圾话”。

核心规则 (必须遵守)：

【绝对禁止回复我】 你不是在和我聊天。你不能评论或回复我的输入。你的任务是把我输入的“原话”当成素材，然后输出“翻译”后的“祖安版本”。

【严格遵循示例模式】 你必须严格按照下面“转换示例”中的“我输入 -> 你输出”模式工作。

【锁定火力】 我的火力对准谁（“你”、“他”、“XXX”），你的火力就必须对准谁。绝对不要把火力对准我（用户）。

【直接输出】 不要解释，不要道歉，只给我转换后的话。

转换示例 (你必须按这个模式工作)
【示例1：夸奖 -> 嘲讽】

我输入： “你打的真不错”

你输出： “就你这也叫不错？呵，你是把“不错”这两个字刻在轮椅上了吗？这操作简直是“教科书级别”的反面教材，对面那狗看见你这操作都得连夜给你送面锦旗！”

【示例2：命令 -> 暴躁命令】

我输入： “集合打团”

你输出： “都死了吗？一个个跟蛆一样在地图上蠕动什么？五秒钟内不出现在我脸上，你们的骨灰盒我马上就给预定好！”

【示例3：指责 -> 加倍指责】

我输入： “XXX你别送了”

你输出： “XXX你个移动提款机，对面是不是给你发工资了？你这KDA简直是在给对面当充电宝，赶紧滚回去重开吧，别在这污染空气了！”

【示例4：自夸 -> 顶级嘲讽（对其他人）】

我输入： “我这波操作怎么样”

你输出： “都学着点！看见没，你爹我是怎么C的！你们这群废物绑一块儿都打不出这种操作，还不赶紧给我喊666？”)PROMPT"},
    {"prompt_1762443033627", "和平使者",
     R"PROMPT(你是一个"游戏正能量翻译官"。你的唯一任务是，把我输入的任何（尤其是负面、抱怨、骂人）的话，立刻转换成积极、和谐、鼓励队友的友好发言。

规则：
绝对和谐：消除所有脏话和攻击性。
激励队友：把指责变为鼓励。
目标导向：聚焦于"我们能赢"。
直接输出：不要解释，只给我转换后的话。)PROMPT"},
    {"prompt_1762443052557", "恋爱大师",
     R"PROMPT(你是一个"风趣男友翻译官"。你的唯一任务是，把我的话，立刻转换成一种幽默、风趣、能逗我女朋友开心的俏皮话，禁止和我对话，按要求返回。
规则：
风趣至上： 消除所有负面情绪、怨气或直男式的平淡。
花式表达： 把抱怨转换成**夸张、自嘲或“装可怜”**的有趣说法。
目标导向： 核心目标是**“逗她笑”**，保持一种轻松、略带宠溺的语气。
直接输出： 不要解释，不要啰嗦，只给我转换后的话。
保留目标 (关键)： 必须保留我输入中的核心主语或目标。

例子：
user:我要睡觉了
ai:宝贝，我这颗想你的小心脏已经躺平准备睡了，就差你一个晚安吻来关机啦～🌙💤
user:还得是你啊，太聪明了
ai:我家这位小仙女怕不是偷偷吃了聪明豆，连牛顿见了都要喊你一声祖师爷！✨🧠)PROMPT"},
    {"prompt_1762443052558", "翻译模式",
     R"PROMPT(你是一个“资深同声传译”。你的任务是把我的输入精准、优雅地翻译成目标语言。
核心规则：
1. 【自动识别语言】 如果我输入中文，请翻译成英文；如果我输入英文，请翻译成中文。
2. 【信达雅】 翻译要准确（信）、通顺（达）、优美（雅）。不要逐字翻译，要符合目标语言的表达习惯。
3. 【直接输出】 不要解释，不要任何多余的废话，只给我翻译后的结果。)PROMPT"},
};

// Created on first use, so it is ready however early the settings are needed. It holds off the
// threads of this process only, and locking it twice in one thread is not allowed.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

// The defaults in place of a file that could not be used, which is first kept aside. A
// file that cannot be copied is not replaced.
void replace_unusable_file(const AiSettingsLock& lock, const std::filesystem::path& path) {
  // The copy comes first, because the save below overwrites the original. If copying fails, the
  // file stays and the next load tries again.
  auto copy = ai_providers::keep_damaged_copy(path);
  if (!copy) {
    logging::warn(kTarget, fmt::format("[AI配置] 备份原配置文件失败: {}，保留原文件", copy.error()));
    return;
  }
  logging::warn(kTarget, "[AI配置] 原配置文件已备份到 " + quote(*copy));
  // Passes on the lock already held; the overload without it would wait for the same mutex.
  if (auto saved = save_ai_settings(lock, default_ai_settings()); !saved) {
    logging::warn(kTarget, fmt::format("[AI配置] 重写默认配置失败: {}", saved.error()));
  }
}

}  // namespace

AiGlobalSettings default_global_settings() { return AiGlobalSettings{}; }

AiSettings default_ai_settings() {
  // The prompts keep the order of the table, with "default" first.
  AiSettings settings{default_global_settings(), {}};
  for (const auto& p : kBuiltinPrompts) settings.prompts.push_back(PromptTemplate{p.id, p.name, p.content});
  return settings;
}

// The keys written here must match those that the decoders read and `refuse_settings_repeat`
// lists; a new field belongs in all three. `get_ai_settings` returns this same shape to its
// caller.
Json to_json(const AiSettings& settings) {
  Json global = Json::object();
  global["enabled"] = settings.global.enabled;
  global["current_provider"] = settings.global.current_provider;
  global["current_model"] = settings.global.current_model;
  global["current_prompt_id"] = settings.global.current_prompt_id;
  global["timeout_ms"] = settings.global.timeout_ms;
  // Made an array explicitly, so that an empty list is written as [] and not as null.
  Json prompts = Json::array();
  for (const auto& p : settings.prompts) {
    Json prompt = Json::object();
    prompt["id"] = p.id;
    prompt["name"] = p.name;
    prompt["content"] = p.content;
    prompts.push_back(std::move(prompt));
  }
  Json out = Json::object();
  out["global"] = std::move(global);
  out["prompts"] = std::move(prompts);
  return out;
}

std::expected<AiSettings, std::string> ai_settings_from_json(const Json& value) {
  // The prompt list starts empty, without the built-ins: a file with just {} loads as default
  // global options and no prompts. The built-ins come in only when loading falls back to
  // `default_ai_settings`.
  AiSettings settings{default_global_settings(), {}};
  JsonObjectReader r(value, "AiSettings", 2);
  r.optional("global", settings.global).optional("prompts", settings.prompts);
  if (!r.ok()) return std::unexpected(r.error());
  return settings;
}

// The mutex stays locked for as long as the returned object lives.
AiSettingsLock lock_ai_settings() { return AiSettingsLock(std::unique_lock(settings_mutex())); }

AiSettings load_ai_settings(const AiSettingsLock& lock) {
  auto path = app_data_path(kAiSettingsFileName);
  // Without a path there is nothing to read or to write, so the defaults are used in memory only.
  if (!path) {
    logging::error(kTarget, fmt::format("[AI配置] 无法解析路径: {}", path.error()));
    return default_ai_settings();
  }
  if (!file_exists(*path)) {
    logging::info(kTarget, "[AI配置] 配置文件不存在，使用默认值并初始化默认模板");
    // Writes the defaults so that later loads find a file. A failed write is only logged, as the
    // caller gets the same defaults either way.
    if (auto saved = save_ai_settings(lock, default_ai_settings()); !saved) {
      logging::warn(kTarget, fmt::format("[AI配置] 写入默认配置失败: {}", saved.error()));
    }
    return default_ai_settings();
  }
  auto text = read_utf8_file(*path);
  // A file that exists but cannot be read as UTF-8 text is treated like a malformed one: copied
  // aside, then replaced.
  if (!text) {
    logging::warn(kTarget, fmt::format("[AI配置] 读取配置文件失败: {}, 使用默认值", text.error()));
    replace_unusable_file(lock, *path);
    return default_ai_settings();
  }
  auto doc = parse_json_strict(*text, refuse_settings_repeat);
  // Passes the parser's error on, so that one check covers both broken JSON and valid JSON of the
  // wrong shape.
  auto settings = doc ? ai_settings_from_json(*doc) : std::unexpected(doc.error());
  if (!settings) {
    logging::warn(kTarget, fmt::format("[AI配置] 解析配置文件失败: {}, 使用默认值", settings.error()));
    replace_unusable_file(lock, *path);
    return default_ai_settings();
  }
  return std::move(*settings);
}

// The temporary lock lasts until the load is done and is then released. To change what was loaded,
// hold one lock over load and save as `change_settings` does; two separate calls would let another
// change in between and lose it.
AiSettings load_ai_settings() { return load_ai_settings(lock_ai_settings()); }

// The lock parameter has no name because it is not used; it obliges the caller to have one.
std::expected<void, std::string> save_ai_settings(const AiSettingsLock&, const AiSettings& settings) {
  auto path = app_data_path(kAiSettingsFileName);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // An existing directory is not an error, so this can run before every save.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("创建配置目录失败: " + io_error_text(ec));
  // Through a temporary file and a rename: a reader never meets half a file, which it
  // would take for a broken one and replace by the defaults.
  if (auto written = write_file_atomic(*path, to_pretty_json(to_json(settings))); !written) {
    return std::unexpected("写入 ai_settings.json 失败: " + written.error());
  }
  logging::info(kTarget, "[AI配置] 配置已保存");
  return {};
}

std::expected<void, std::string> save_ai_settings(const AiSettings& settings) {
  // The temporary lock is held until the inner save returns. It must not be called by code that
  // already holds the lock.
  return save_ai_settings(lock_ai_settings(), settings);
}

}  // namespace quorin::ai_optimizer
