#pragma once
// UTF-8 text helpers for paths and file contents read from disk.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::fs {

bool is_valid_utf8(std::string_view bytes);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path as text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// True for code points with the Unicode White_Space property.
bool is_unicode_whitespace(char32_t code_point);

// The text without leading and trailing Unicode white space. The input must
// be valid UTF-8.
std::string_view trim_whitespace(std::string_view text);

// All bytes of a file, or none when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// Decodes the code point at `pos` of valid UTF-8 text and advances `pos`.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

}  // namespace tavro::fs
