#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

// What every fuzz target shares: a private home for the files the readers look for, and a
// quiet log. Each target calls `fuzz_setup` once from LLVMFuzzerInitialize.
namespace quorin::fuzz {

// Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME at a new folder under
// $TMPDIR (removed when the process exits normally), forgets any D-Bus session bus so that
// no secret store is asked, and stops log lines from reaching standard output.
void fuzz_setup();

// The folder made by fuzz_setup.
const std::filesystem::path& fuzz_home();

std::string_view as_text(const uint8_t* data, size_t size);

// Replaces `path` with `data`; aborts when it cannot, since the target would test nothing.
void put_file(const std::filesystem::path& path, std::string_view data);

// An anonymous file holding `data`, read from its start; the caller closes it.
int memory_file(std::string_view data);

// Splits off the first line (without its line feed) and leaves the rest in `text`.
std::string_view take_line(std::string_view& text);

}  // namespace quorin::fuzz
