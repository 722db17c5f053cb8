/*
 * Validates and repairs UTF-8, decodes and trims it, and reads whole files as raw bytes. The two
 * length functions at the top hold the validity rules, and the checker and the lossy conversion
 * advance by the lengths they return. Decoding and trimming do no such checks and depend on text
 * that has already passed.
 */
#include "tavro/fs/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavro::fs {
namespace {

// Length of the valid UTF-8 sequence starting at `pos`, 0 when invalid.
std::size_t valid_sequence_length(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  // These bounds apply to the second byte alone. After 0xE0 it must be at least 0xA0, which
  // rejects overlong forms such as E0 80 80; after 0xF4 it may not exceed 0x8F, which keeps the
  // value within U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Reached by a stray continuation byte and by C0, C1 and F5 to FF, which start no valid
    // sequence.
    return 0;
  }
  if (pos + len > s.size()) return 0;
  if (byte(pos + 1) < lo || byte(pos + 1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  }
  return len;
}

// Length of the maximal prefix of an invalid sequence at `pos` that is
// replaced by one U+FFFD (at least one byte).
std::size_t invalid_prefix_length(std::string_view s, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  std::size_t expected = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    expected = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    expected = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    expected = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // Counts the bytes that could still have begun a valid sequence. E2 82 41 gives 2, so one
  // replacement is written and the 'A' is kept; ED A0 80 gives 1, and the two bytes left over are
  // then replaced one by one.
  std::size_t n = 1;
  while (n < expected && pos + n < s.size()) {
    const auto b = static_cast<unsigned char>(s[pos + n]);
    const unsigned char low = n == 1 ? lo : 0x80;
    const unsigned char high = n == 1 ? hi : 0xBF;
    if (b < low || b > high) break;
    ++n;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = valid_sequence_length(bytes, pos);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // A single bad byte grows to three, so the eight spare bytes cover four such replacements before
  // the string must grow.
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const std::size_t len = valid_sequence_length(bytes, pos);
    if (len > 0) {
      out.append(bytes.substr(pos, len));
      pos += len;
    } else {
      out.append("\xEF\xBF\xBD");
      pos += invalid_prefix_length(bytes, pos);
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  // `pos` must be below the size of the text. As an example, E3 80 80 starts with 3 from the lead
  // byte, becomes 0xC0 after the second byte and 0x3000 after the third.
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t len = 1;
  char32_t cp = lead;
  if (lead >= 0xF0) {
    len = 4;
    cp = lead & 0x07U;
  } else if (lead >= 0xE0) {
    len = 3;
    cp = lead & 0x0FU;
  } else if (lead >= 0xC0) {
    len = 2;
    cp = lead & 0x1FU;
  }
  for (std::size_t i = 1; i < len && pos + i < text.size(); ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3FU);
  }
  pos += len;
  return cp;
}

// The result is a view into the caller's text and lives no longer than it.
std::string_view trim_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_unicode_whitespace(decode_utf8(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back over continuation bytes to the lead byte. For a trailing C2 A0 this moves from A0
    // to C2, decodes U+00A0 and cuts both bytes together.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0U) == 0x80U) --start;
    std::size_t probe = start;
    if (!is_unicode_whitespace(decode_utf8(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The size is a hint: a file that grows or shrinks while it is read is
  // read to its end all the same. One byte more than the size lets the read
  // that finds the end need no larger buffer.
  struct stat info {};
  const bool sized = ::fstat(fd, &info) == 0 && info.st_size > 0;
  // Some files, such as those under /proc, report a size of zero yet have contents, so an unknown
  // or zero size starts with 64 KiB.
  std::string bytes(sized ? static_cast<std::size_t>(info.st_size) + 1 : std::size_t{1} << 16, '\0');
  std::size_t used = 0;
  for (;;) {
    // A full buffer must grow before the next read: a read of zero bytes returns 0 and would look
    // like the end of the file.
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t got = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (got > 0) {
      used += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  // Cuts off the unused rest of the buffer.
  bytes.resize(used);
  return bytes;
}

}  // namespace tavro::fs
