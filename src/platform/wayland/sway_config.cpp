/*
 * Extracts the key bindings from a sway configuration, so that combinations can be compared
 * whatever their spelling. The text is first joined into logical lines, then block prefixes are
 * put in front of the lines inside, and each resulting line is handled as a variable, an include
 * or a binding. Included files are read at the point where they are named, with the same variables
 * and the same list of bindings, so the order of lines matters: a variable counts only from its
 * `set` onwards.
 */
#include "platform/wayland/sway_config.h"

#include <wordexp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

namespace quorin::platform::wayland {
namespace {

// Includes within includes: sway refuses a file it read already; this bounds the rest.
constexpr int kMaxIncludeDepth = 8;
// A pattern that names more files than this is no configuration.
constexpr size_t kMaxIncludedFiles = 64;

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The logical lines of a configuration: `\` at a line's end continues it on the next; a `{`
// alone on its line opens the block of the line before it.
std::vector<std::string> logical_lines(std::string_view text) {
  // Lines are joined before they are trimmed and tested for `#`, so a comment that ends in `\`
  // takes the next line with it.
  std::vector<std::string> lines;
  std::string current;
  std::istringstream in{std::string(text)};
  for (std::string raw; std::getline(in, raw);) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (!raw.empty() && raw.back() == '\\') {
      raw.pop_back();
      current += raw;
      continue;
    }
    current += raw;
    const std::string line(trim(current));
    current.clear();
    if (line.empty() || line.front() == '#') continue;
    if (line == "{" && !lines.empty()) {
      lines.back() += " {";
      continue;
    }
    lines.push_back(line);
  }
  // A text that ends in a continuation still has its last line pending here.
  if (const std::string line(trim(current)); !line.empty() && line.front() != '#') lines.push_back(line);
  return lines;
}

// The words of a line as sway splits them: at blanks, quotes keeping theirs together. Each
// word is its place in the line, quotes included.
std::vector<std::string_view> words(std::string_view line) {
  // The views point into `line`, and callers compute offsets from them, so the string must outlive
  // the words. An unclosed quote runs to the end of the line.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    char quote = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        ++i;
      } else if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == ' ' || c == '\t') {
        break;
      }
    }
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view unquoted(std::string_view word) {
  if (word.size() >= 2 && (word.front() == '"' || word.front() == '\'') && word.back() == word.front())
    return word.substr(1, word.size() - 2);
  return word;
}

// Holds the state of one pass over a configuration and its includes: variables, files already read
// and bindings found. It keeps only a reference to the include reader, which must outlive it.
class Reader {
 public:
  explicit Reader(const SwayIncludeReader& read) : read_(read) {}

  void read(std::string_view text, int depth) {
    std::vector<std::string> blocks;  // the prefixes of the open blocks, innermost last
    for (const std::string& raw : logical_lines(text)) {
      if (raw == "}") {
        if (!blocks.empty()) blocks.pop_back();
        continue;
      }
      // `bindsym {` followed by `Mod4+a exec foo` gives `bindsym Mod4+a exec foo`. The innermost
      // prefix already contains the outer ones, so it alone is enough. Inside `mode "resize" {`
      // lines begin with `mode`, and their bindings are therefore not collected.
      std::string line = blocks.empty() ? raw : blocks.back() + " " + raw;
      if (line.back() == '{') {
        line.pop_back();
        blocks.emplace_back(trim(line));
        continue;
      }
      handle(line, depth);
    }
  }

  std::vector<SwayConfigBinding> bindings;

 private:
  void handle(const std::string& line, int depth) {
    const auto parts = words(line);
    if (parts.empty()) return;
    // Tested before expansion, since otherwise an already known name would be replaced by its
    // value and could not be set again. The value is the rest of the line, expanded now, so later
    // changes to the variables in it have no effect.
    if (parts[0] == "set" && parts.size() >= 2 && parts[1].starts_with('$')) {
      const auto value_start = parts.size() >= 3 ? static_cast<size_t>(parts[2].data() - line.data()) : line.size();
      variables_[std::string(parts[1])] =
          replace_variables(std::string(trim(std::string_view(line).substr(value_start))));
      return;
    }
    const std::string expanded = replace_variables(line);
    const auto expanded_parts = words(expanded);
    if (expanded_parts.empty()) return;
    if (expanded_parts[0] == "include" && expanded_parts.size() >= 2) {
      const size_t start = static_cast<size_t>(expanded_parts[1].data() - expanded.data());
      include(std::string(unquoted(trim(std::string_view(expanded).substr(start)))), depth);
      return;
    }
    if (expanded_parts[0] != "bindsym") return;
    // Options such as `--release` stand before the combination and are skipped.
    size_t i = 1;
    while (i < expanded_parts.size() && expanded_parts[i].starts_with("--")) ++i;
    // A combination and a command.
    if (i + 1 >= expanded_parts.size()) return;
    const auto key = sway_combo_key(unquoted(expanded_parts[i]));
    if (!key) return;
    // The binding keeps the whole line, with variables expanded and any block prefix in front.
    bindings.push_back({*key, expanded});
  }

  // sway's own rule: at each `$`, the longest variable whose name starts there.
  std::string replace_variables(const std::string& text) const {
    if (variables_.empty() || text.find('$') == std::string::npos) return text;
    std::vector<const std::pair<const std::string, std::string>*> by_length;
    by_length.reserve(variables_.size());
    for (const auto& entry : variables_) by_length.push_back(&entry);
    // Longest first, so that with `$mod` and `$mode` both set, `$mode` is not taken for `$mod`
    // followed by an `e`. Inserted values are not scanned again, and a `$` that starts no known
    // name is copied as it is.
    std::ranges::stable_sort(by_length, [](auto* a, auto* b) { return a->first.size() > b->first.size(); });
    std::string out;
    for (size_t i = 0; i < text.size();) {
      if (text[i] == '$') {
        const auto match = std::ranges::find_if(
            by_length, [&](auto* entry) { return std::string_view(text).substr(i).starts_with(entry->first); });
        if (match != by_length.end()) {
          out += (*match)->second;
          i += (*match)->first.size();
          continue;
        }
      }
      out += text[i++];
    }
    return out;
  }

  void include(const std::string& pattern, int depth) {
    // The configuration itself has depth 0, so files down to depth 8 are read but their own
    // includes are not followed.
    if (depth >= kMaxIncludeDepth || pattern.empty()) return;
    wordexp_t found{};
    // No commands: the pattern is the user's text, but expanding it must never run anything.
    if (wordexp(pattern.c_str(), &found, WRDE_NOCMD) != 0) return;
    std::vector<std::string> paths;
    for (size_t i = 0; i < found.we_wordc && paths.size() < kMaxIncludedFiles; ++i)
      paths.emplace_back(found.we_wordv[i]);
    wordfree(&found);
    for (const std::string& path : paths) {
      // Only absolute paths are read. Each is recorded before its text is read, which ends a cycle
      // of files including each other.
      if (path.empty() || path.front() != '/' || !seen_.insert(path).second) continue;
      std::optional<std::string> text;
      if (read_) {
        // A reader given by the caller replaces the disk entirely; a file without text is passed
        // over.
        text = read_(path);
      } else if (std::ifstream file(path); file) {
        text = std::string(std::istreambuf_iterator<char>(file), {});
      }
      if (text) read(*text, depth + 1);
    }
  }

  const SwayIncludeReader& read_;
  std::map<std::string, std::string> variables_;
  std::set<std::string> seen_;
};

}  // namespace

// Brings a combination to one spelling: `shift+Super+Return` and `Mod4+Shift+Return` both give
// `Mod4+Shift+return`. The sets sort the parts and drop repeats, and aliases such as `alt` and
// `mod1` fall together.
std::optional<std::string> sway_combo_key(std::string_view combo) {
  static const std::map<std::string, std::string, std::less<>> kModifiers = {
      {"shift", "Shift"}, {"lock", "Lock"}, {"control", "Ctrl"}, {"ctrl", "Ctrl"},  {"mod1", "Mod1"}, {"alt", "Mod1"},
      {"mod2", "Mod2"},   {"mod3", "Mod3"}, {"mod4", "Mod4"},    {"super", "Mod4"}, {"mod5", "Mod5"},
  };
  std::set<std::string> modifiers;
  std::set<std::string> keys;
  size_t start = 0;
  // With `<=`, a trailing `+` yields one more, empty part, so `ctrl+` is refused, as is an empty
  // combination.
  while (start <= combo.size()) {
    size_t end = combo.find('+', start);
    if (end == std::string_view::npos) end = combo.size();
    const std::string part = lower(trim(combo.substr(start, end - start)));
    if (part.empty()) return std::nullopt;
    if (const auto modifier = kModifiers.find(part); modifier != kModifiers.end()) {
      modifiers.insert(modifier->second);
    } else {
      keys.insert(part);
    }
    start = end + 1;
  }
  // Modifiers alone make no key.
  if (keys.empty()) return std::nullopt;
  std::string out;
  for (const auto& modifier : modifiers) out += modifier + "+";
  for (const auto& key : keys) out += key + "+";
  out.pop_back();
  return out;
}

std::vector<SwayConfigBinding> sway_config_bindings(std::string_view config, const SwayIncludeReader& read) {
  Reader reader(read);
  reader.read(config, 0);
  // A member is not moved by a plain return, so without the move the list would be copied.
  return std::move(reader.bindings);
}

}  // namespace quorin::platform::wayland
