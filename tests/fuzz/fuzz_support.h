#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"

// What every fuzz target shares: a private home for the files the readers look for, and a
// quiet log. Before the first input (LLVMFuzzerInitialize, defined with these helpers),
// HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME point at a new folder under $TMPDIR
// (removed when the process exits normally), any D-Bus session bus is forgotten so that no
// secret store is asked, and log lines no longer reach standard output.
namespace quorin::fuzz {

// The folder made for this process.
const std::filesystem::path& fuzz_home();

std::string_view as_text(const uint8_t* data, size_t size);

// Replaces `path` with `data`; aborts when it cannot, since the target would test nothing.
void put_file(const std::filesystem::path& path, std::string_view data);

// An anonymous file holding `data`, read from its start; the caller closes it.
int memory_file(std::string_view data);

// A record that was read, written in its file form and read again, must come back the
// same: the program saves what it loaded. Aborts, as a sanitizer report does, when not.
template <class Record, class Write, class Read>
void require_round_trip(const Record& record, Write write, Read read) {
  auto again = read(write(record));
  if (!again || *again != record) std::abort();
}

// A record with a JSON decoder from the text of its file.
template <class Record>
std::expected<Record, std::string> read_json_record(const std::string& text) {
  auto json = parse_json_strict(text);
  if (!json) return std::unexpected(json.error());
  return decode_json<Record>(*json);
}

// Splits off the first line (without its line feed) and leaves the rest in `text`.
std::string_view take_line(std::string_view& text);
// Splits off the first `count` lines (with their line feeds) and leaves the rest in `text`.
std::string_view take_lines(std::string_view& text, size_t count);

}  // namespace quorin::fuzz
