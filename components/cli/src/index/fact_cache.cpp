/*
 * Saves the facts extracted from one source file as compact JSON and reads them back, so that a
 * file whose key is unchanged can reach the index without being parsed again. Extraction runs
 * against a capturing writer that collects owned copies; these are encoded for the store and
 * replayed into the real writer, and facts read back from a record fit the same replay. Decoding
 * is all or nothing: a malformed, mistyped or incomplete record reads as no record. Keys mix the
 * content hash with the nearby manifest a file depends on, and a byte-bounded memo keeps recently
 * used facts in memory.
 */
#include "index/fact_cache.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>
#include <type_traits>

#include "tavro/base/json.hpp"
#include "tavro/base/sha256.hpp"
#include "tavro/cli/main.hpp"
#include "tavro/fs/text.hpp"
#include "tavro/indexer/syntax.hpp"
#include "index/fact_index.hpp"
#include "index/git.hpp"

namespace tavro::cli {
namespace {

// ---- encoding -------------------------------------------------------------

// Appends compact JSON to one growing buffer; no document tree is built.
class Out {
 public:
  explicit Out(std::string& buffer) : buffer_(buffer) {}

  // Opens an object at any depth. The flag is reset because the next key is the object's first and
  // takes no comma.
  Out& open() {
    buffer_ += '{';
    first_ = true;
    return *this;
  }
  Out& close() {
    buffer_ += '}';
    // The object just closed is itself a member or item of whatever encloses it, so a key that
    // follows needs a comma: in {"a":{"b":1},"c":2} the comma before "c" comes from here.
    first_ = false;
    return *this;
  }
  Out& key(std::string_view name) {
    if (!first_) buffer_ += ',';
    first_ = false;
    text(name);
    buffer_ += ':';
    return *this;
  }

  void text(std::string_view value) { json::append_string(buffer_, value); }
  void boolean(bool value) { buffer_ += value ? "true" : "false"; }
  void null() { buffer_ += "null"; }
  template <class Integer>
  void integer(Integer value) {
    // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
    // out of room and its error code is not looked at.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    buffer_.append(digits, end);
  }
  // The shortest digits that read back to the same value at the type's width.
  template <class Float>
  void number(Float value) {
    // JSON has no spelling for NaN or infinity. The null written instead is not a number to
    // read_float, so a record with such a value in a required field reads back as no record.
    if (!std::isfinite(value)) {
      null();
      return;
    }
    char digits[40];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    buffer_.append(digits, end);
  }
  void optional_text(const std::optional<std::string>& value) {
    if (value) {
      text(*value);
    } else {
      null();
    }
  }
  // Members of a list: `write` is called for each between the brackets.
  template <class List, class Write>
  void array(const List& list, Write write) {
    buffer_ += '[';
    // Commas between items are tracked in a local flag, because an item that is an object changes
    // first_ through open and close while the list is still being written.
    bool first = true;
    for (const auto& item : list) {
      if (!first) buffer_ += ',';
      first = false;
      write(*this, item);
    }
    buffer_ += ']';
    first_ = false;
  }

 private:
  // Held by reference: the caller owns the text and must keep it alive as long as this writer.
  std::string& buffer_;
  // True while the innermost open object has no key yet. One flag serves all depths without a
  // stack, since a key clears it before its value is written and close leaves it cleared for the
  // outer object.
  bool first_ = true;
};

// The key names are repeated as literals in the matching read function. A rename on one side alone
// makes the written key unknown and the expected one missing, so the whole record is refused.
void write_package(Out& out, const OwnedPackage& p) {
  out.open();
  out.key("import_path").text(p.import_path);
  out.key("module").text(p.module);
  out.close();
}

void write_file(Out& out, const OwnedFile& f) {
  out.open();
  out.key("path").text(f.path);
  out.key("language").text(f.language);
  out.key("content_hash").text(f.content_hash);
  out.key("is_generated").boolean(f.is_generated);
  out.key("line_count").integer(f.line_count);
  out.key("size_bytes").integer(f.size_bytes);
  out.close();
}

void write_file_content(Out& out, const OwnedFileContent& c) {
  out.open();
  out.key("content_hash").text(c.content_hash);
  out.key("line_count").integer(c.line_count);
  out.key("encoding").text(c.encoding);
  out.close();
}

void write_symbol(Out& out, const OwnedSymbol& s) {
  out.open();
  out.key("object_path").text(s.object_path);
  out.key("name").text(s.name);
  out.key("display_name").text(s.display_name);
  out.key("name_expanded").text(s.name_expanded);
  // Stored as a word, not as the enumerator's number, so reordering the enumeration does not
  // change the meaning of stored records.
  out.key("kind").text(model::to_string(s.kind));
  out.key("receiver_type").text(s.receiver_type);
  out.key("signature_structured").text(s.signature_structured);
  out.key("doc").text(s.doc);
  out.key("is_exported").boolean(s.is_exported);
  out.key("is_test").boolean(s.is_test);
  out.key("body_hash").text(s.body_hash);
  out.key("token_hash").text(s.token_hash);
  out.key("blob_hash").text(s.blob_hash);
  out.key("start_byte").integer(s.start_byte);
  out.key("end_byte").integer(s.end_byte);
  out.key("start_line").integer(s.start_line);
  out.key("end_line").integer(s.end_line);
  out.close();
}

// A record with a field list as one object of its fields' keys in list
// order: texts as strings, integers as digits, floating values as Out's
// numbers.
template <class Record>
void write_fields(Out& out, const Record& record) {
  out.open();
  for_each_value(record, [&](std::string_view key, const auto& value) {
    out.key(key);
    // Picks the writer by the value's type, text, integer or floating; read_fields makes the same
    // three-way choice, which keeps both sides in step when a field changes type.
    by_kind(value,
            [&](const std::string& text) { out.text(text); },
            [&](auto integer) { out.integer(integer); },
            [&](auto real) { out.number(real); });
  });
  out.close();
}

void write_local_metric(Out& out, const OwnedLocalMetric& m) { write_fields(out, m); }

void write_raw_call(Out& out, const OwnedRawCall& c) {
  out.open();
  out.key("caller_body_hash").text(c.caller_body_hash);
  out.key("language").text(c.language);
  out.key("raw_text").text(c.raw_text);
  out.key("qualifier").text(c.qualifier);
  out.key("callee_name").text(c.callee_name);
  out.key("site_offset").integer(c.site_offset);
  out.key("confidence").number(c.confidence);
  out.close();
}

void write_region(Out& out, const OwnedRegion& r) {
  out.open();
  out.key("body_hash").text(r.body_hash);
  out.key("region_key").text(r.region_key);
  // An absent value is written as null and not left out, which keeps it distinct from an empty
  // string.
  out.key("parent_region_key").optional_text(r.parent_region_key);
  out.key("kind").text(r.kind);
  out.key("start_byte").integer(r.start_byte);
  out.key("end_byte").integer(r.end_byte);
  out.key("nesting").integer(r.nesting);
  out.key("decision_kind").optional_text(r.decision_kind);
  out.close();
}

void write_field_use(Out& out, const OwnedFieldUse& u) {
  out.open();
  out.key("type_object_path").text(u.type_object_path);
  out.key("method_body_hash").text(u.method_body_hash);
  out.key("field_qname").text(u.field_qname);
  out.key("access").text(u.access);
  out.close();
}

void write_import(Out& out, const OwnedImport& i) {
  out.open();
  out.key("blob_hash").text(i.blob_hash);
  out.key("language").text(i.language);
  out.key("local_alias").text(i.local_alias);
  out.key("target_module").text(i.target_module);
  out.key("imported_symbol").text(i.imported_symbol);
  out.key("kind").text(i.kind);
  out.key("is_default").boolean(i.is_default);
  out.close();
}

// ---- decoding -------------------------------------------------------------

// A strict JSON reader over the stored bytes. Every operation returns false
// on the first malformed or mistyped value.
class In {
 public:
  explicit In(std::string_view bytes) : in_(bytes) {}

  // The four whitespace characters JSON allows between tokens. The token readers call this
  // themselves, so callers need not.
  void skip_space() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r')) {
      ++pos_;
    }
  }
  // Trailing whitespace is accepted; anything else after the value makes this false.
  bool at_end() {
    skip_space();
    return pos_ == in_.size();
  }
  // Tests the next token's first character without taking it, although the whitespace before it is
  // passed for good.
  bool peek(char c) {
    skip_space();
    return pos_ < in_.size() && in_[pos_] == c;
  }
  bool consume(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  // A mismatch leaves the word unread, so callers can try "true" and then "false", or null and
  // then a value. Only the prefix is compared: in "truex" the x stays behind and fails the comma
  // or bracket expected next.
  bool literal(std::string_view word) {
    skip_space();
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Decodes a quoted string into `out`, replacing what it held. On failure `out` may hold a
  // partial text, so callers must drop it.
  bool string(std::string& out) {
    if (!consume('"')) return false;
    out.clear();
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        // Bytes from 0x80 up are copied unchecked in the loop, so the finished text is validated
        // as a whole here, at the closing quote.
        return fs::is_valid_utf8(out);
      }
      // JSON requires control characters to be escaped; a raw newline or zero byte inside a string
      // is an error.
      if (c < 0x20) return false;
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      // Steps over the backslash; a text that ends right after it has no escape to read.
      if (++pos_ >= in_.size()) return false;
      const char e = in_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t code = 0;
          if (!hex4(code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (in_.substr(pos_, 2) != "\\u") return false;
            pos_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            // A low half with no high half before it is not a character and has no valid UTF-8
            // form.
            return false;
          }
          append_utf8(out, code);
          break;
        }
        default: return false;
      }
    }
    return false;
  }

  // One number token by the JSON grammar; `integral` tells whether it had
  // neither fraction nor exponent.
  bool number(std::string_view& token, bool& integral) {
    skip_space();
    const std::size_t start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    if (pos_ >= in_.size() || !is_digit(in_[pos_])) return false;
    // A leading zero ends the integer part, so of "012" just "0" is taken and the caller then
    // fails on the "1" where it expects a comma or a bracket.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    }
    integral = true;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (pos_ >= in_.size() || !is_digit(in_[pos_])) return false;
      while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (pos_ >= in_.size() || !is_digit(in_[pos_])) return false;
      while (pos_ < in_.size() && is_digit(in_[pos_])) ++pos_;
    }
    // The token is a view into the stored bytes, not a copy; conversion and range checks are left
    // to the caller, which knows the target type.
    token = in_.substr(start, pos_ - start);
    return true;
  }

  // Any well-formed value, read and dropped.
  bool skip_value(int depth = 0) {
    // Bounds the recursion, so deeply nested unknown data fails instead of exhausting the stack.
    // The outermost value has depth 0, and a value at depth 129 is refused.
    if (depth > 128) return false;
    skip_space();
    if (pos_ >= in_.size()) return false;
    const char c = in_[pos_];
    if (c == '"') {
      // The string is decoded even though it is dropped, because finding its closing quote means
      // following the escapes, and bad UTF-8 must fail here as well.
      std::string ignored;
      return string(ignored);
    }
    if (c == '{') {
      ++pos_;
      if (consume('}')) return true;
      do {
        // Duplicate keys are not looked for in skipped objects, unlike in read_object.
        std::string ignored;
        if (!string(ignored) || !consume(':') || !skip_value(depth + 1)) return false;
      } while (consume(','));
      return consume('}');
    }
    if (c == '[') {
      ++pos_;
      if (consume(']')) return true;
      do {
        if (!skip_value(depth + 1)) return false;
      } while (consume(','));
      return consume(']');
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    std::string_view token;
    bool integral = false;
    return number(token, integral);
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Shifts four hex digits into `code`, which must be 0 on entry because it is not cleared: "00e9"
  // gives 0x00E9. Both letter cases are accepted.
  bool hex4(std::uint32_t& code) {
    if (pos_ + 4 > in_.size()) return false;
    for (int i = 0; i < 4; ++i) {
      const char h = in_[pos_++];
      code <<= 4;
      if (h >= '0' && h <= '9') {
        code |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        code |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        code |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Encodes one code point in one to four bytes: U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
  // The caller has already ruled out lone surrogates.
  static void append_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // The reader copies nothing, so the bytes must outlive it and the number tokens it hands out.
  std::string_view in_;
  // The next unread byte. It must not pass in_.size(), because substr throws for a start beyond
  // the end.
  std::size_t pos_ = 0;
};

bool read_text(In& in, std::string& out) { return in.string(out); }

bool read_bool(In& in, bool& out) {
  if (in.literal("true")) {
    out = true;
    return true;
  }
  if (in.literal("false")) {
    out = false;
    return true;
  }
  return false;
}

// Reads a whole number that fits the field's type. A fraction or exponent is refused even when the
// value is whole, as in 1.0 or 1e3, and so is a number out of range, such as 4294967296 for a
// 32-bit unsigned field.
template <class Integer>
bool read_integer(In& in, Integer& out) {
  std::string_view token;
  bool integral = false;
  if (!in.number(token, integral) || !integral) return false;
  if constexpr (std::is_unsigned_v<Integer>) {
    // from_chars takes no minus sign for unsigned types. "-0" is valid JSON for zero and is
    // accepted here by hand; other negative numbers fail.
    if (token.front() == '-') return token == "-0" ? (out = 0, true) : false;
  }
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  return ec == std::errc() && end == token.data() + token.size();
}

template <class Float>
bool read_float(In& in, Float& out) {
  std::string_view token;
  bool integral = false;
  // Whether the token was integral does not matter here: the writer's shortest form of 1.0 is
  // plain "1".
  if (!in.number(token, integral)) return false;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
  // Out of range reads as an infinity would; the format never writes one.
  return ec == std::errc() && end == token.data() + token.size();
}

// Null empties the value, while an empty string is kept as a present but empty text.
bool read_optional_text(In& in, std::optional<std::string>& out) {
  if (in.literal("null")) {
    out.reset();
    return true;
  }
  std::string value;
  if (!in.string(value)) return false;
  out = std::move(value);
  return true;
}

// Reads one object. `field(key)` reads the value of a known key and returns
// whether it succeeded; it returns nullopt for an unknown key, whose value is
// then skipped. A key given twice fails the object.
template <class Field>
bool read_object(In& in, Field field) {
  if (!in.consume('{')) return false;
  if (in.consume('}')) return true;
  // Records have at most a few dozen keys: a linear search beats a tree.
  std::vector<std::string> seen;
  // Room for the keys of the records here, so that reading one does not regrow the list.
  seen.reserve(20);
  std::string key;
  do {
    if (!in.string(key) || !in.consume(':')) return false;
    // Applies to unknown keys too. Without it a repeated key would silently overwrite the value
    // read first.
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) return false;
    seen.push_back(key);
    // Three outcomes: true means the value was read, false means it was known but bad, and nullopt
    // means nothing was read. A callback that returned nullopt after reading would make skip_value
    // drop the following value.
    const std::optional<bool> known = field(key);
    if (known) {
      if (!*known) return false;
    } else if (!in.skip_value()) {
      return false;
    }
  } while (in.consume(','));
  // After a comma the loop demands another key, so a trailing comma as in {"a":1,} fails.
  return in.consume('}');
}

template <class Record, class ReadRecord>
bool read_list(In& in, std::vector<Record>& out, ReadRecord read_record) {
  if (!in.consume('[')) return false;
  // Old items go before reading starts. If an item fails, those before it stay in the list, so the
  // caller must discard the whole result.
  out.clear();
  if (in.consume(']')) return true;
  do {
    Record record;
    if (!read_record(in, record)) return false;
    out.push_back(std::move(record));
  } while (in.consume(','));
  return in.consume(']');
}

// Required keys are counted by name; `required` lists every one of them.
class Keys {
 public:
  // Each name gets the bit of its position. The list may hold at most 20 names, the size of the
  // array; symbols need the most here, with 17.
  Keys(std::initializer_list<std::string_view> required) {
    for (std::string_view key : required) names_[count_++] = key;
  }
  // Marks a required key as present; a name not in the list changes nothing. It runs before the
  // value is read, so completeness counts only together with read_object's success.
  void saw(std::string_view key) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (names_[i] == key) seen_ |= std::uint32_t{1} << i;
    }
  }
  // With three names the full mask is (1 << 3) - 1 = 7, so bits 0, 1 and 2 must all be set.
  bool complete() const { return seen_ == (std::uint32_t{1} << count_) - 1; }

 private:
  // Views, not copies: the names must outlive this object, as the string literals passed here do.
  std::array<std::string_view, 20> names_{};
  std::size_t count_ = 0;
  std::uint32_t seen_ = 0;
};

// The pattern of the readers below: read_object drives, the callback maps a key to its field, and
// the record counts as read when the syntax held and the required keys were all there. The order
// of keys does not matter.
bool read_package(In& in, OwnedPackage& p) {
  Keys keys{"import_path", "module"};
  const bool ok = read_object(in, [&](const std::string& key) -> std::optional<bool> {
    keys.saw(key);
    if (key == "import_path") return read_text(in, p.import_path);
    if (key == "module") return read_text(in, p.module);
    return std::nullopt;
  });
  return ok && keys.complete();
}

bool read_file(In& in, OwnedFile& f) {
  Keys keys{"path", "language", "content_hash", "is_generated", "line_count", "size_bytes"};
  const bool ok = read_object(in, [&](const std::string& key) -> std::optional<bool> {
    keys.saw(key);
    if (key == "path") return read_text(in, f.path);
    if (key == "language") return read_text(in, f.language);
    if (key == "content_hash") return read_text(in, f.content_hash);
    if (key == "is_generated") return read_bool(in, f.is_generated);
    if (key == "line_count") return read_integer(in, f.line_count);
    if (key == "size_bytes") return read_integer(in, f.size_bytes);
    return std::nullopt;
  });
  return ok && keys.complete();
}

bool read_file_content(In& in, OwnedFileContent& c) {
  Keys keys{"content_hash", "line_count", "encoding"};
  const bool ok = read_object(in, [&](const std::string& key) -> std::optional<bool> {
    keys.saw(key);
    if (key == "content_hash") return read_text(in, c.content_hash);
    if (key == "line_count") return read_integer(in, c.line_count);
    if (key == "encoding") return read_text(in, c.encoding);
    return std::nullopt;
  });
  return ok && keys.complete();
}

// A word that parse_symbol_kind does not know fails the record, so the file's facts count as
// absent instead of getting a default kind.
bool read_symbol_kind(In& in, model::SymbolKind& kind) {
  std::string text;
  if (!in.string(text)) return false;
  auto parsed = model::parse_symbol_kind(text);
  if (!parsed) return false;
  kind = *parsed;
  return true;
}

// A new symbol field must be added in the key list, in this callback, in write_symbol, in the
// capturing writer and in replay. Once its key is required, records stored without it stop being
// readable.
bool read_symbol(In& in, OwnedSymbol& s) {
  Keys keys{"object_path", "name",      "display_name", "name_expanded", "kind",       "receiver_type",
            "signature_structured", "doc", "is_exported", "is_test",   "body_hash",  "token_hash",
            "blob_hash",   "start_byte", "end_byte",     "start_line",   "end_line"};
  const bool ok = read_object(in, [&](const std::string& key) -> std::optional<bool> {
    keys.saw(key);
    if (key == "object_path") return read_text(in, s.object_path);
    if (key == "name") return read_text(in, s.name);
    if (key == "display_name") return read_text(in, s.display_name);
    if (key == "name_expanded") return read_text(in, s.name_expanded);
    if (key == "kind") return read_symbol_kind(in, s.kind);
    if (key == "receiver_type") return read_text(in, s.receiver_type);
    if (key == "signature_structured") return read_text(in, s.signature_structured);
    if (key == "doc") return read_text(in, s.doc);
    if (key == "is_exported") return read_bool(in, s.is_exported);
    if (key == "is_test") return read_bool(in, s.is_test);
    if (key == "body_hash") return read_text(in, s.body_hash);
    if (key == "token_hash") return read_text(in, s.token_hash);
    if (key == "blob_hash") return read_text(in, s.blob_hash);
    if (key == "start_byte") return read_integer(in, s.start_byte);
    if (key == "end_byte") return read_integer(in, s.end_byte);
    if (key == "start_line") return read_integer(in, s.start_line);
    if (key == "end_line") return read_integer(in, s.end_line);
    return std::nullopt;
  });
  return ok && keys.complete();
}

// Reads the object write_fields writes, in any key order: every field's key
// is required, an unknown key is skipped.
template <class Record>
bool read_fields(In& in, Record& record) {
  // The mask below shifts a 32-bit one by the field count, and a shift by 32 would be undefined.
  static_assert(field_count<Record>() < 32);
  // One bit per field: with five fields this is 0b11111.
  constexpr std::uint32_t every = (std::uint32_t{1} << field_count<Record>()) - 1;
  std::uint32_t seen = 0;
  const bool ok = read_object(in, [&](const std::string& key) -> std::optional<bool> {
    std::optional<bool> read;
    std::uint32_t bit = 1;
    for_each_value(record, [&](std::string_view name, auto& value) {
      // The visit goes on after a match, so the test on `read` keeps later fields from reading. If
      // no name matches, `read` stays empty and read_object skips the value.
      if (!read && name == key) {
        seen |= bit;
        read = by_kind(value,
                       [&](std::string& text) { return read_text(in, text); },
                       [&](auto& integer) { return read_integer(in, integer); },
                       [&](auto& real) { return read_float(in, real); });
      }
      // Advances for each visited field, matching or not, so that a field's bit depends on its
      // position alone. This needs for_each_value to visit the fields in the same order each time.
      bit <<= 1;
    });
    return read;
  });
  return ok && seen == every;
}

bool read_local_metric(In& in, OwnedLocalMetric& m) { return read_fields(in, m); }

bool read_raw_call(In& in, OwnedRawCall& c) {
  Keys keys{"caller_body_hash", "language", "raw_text", "qualifier", "callee_name", "site_offset", "confidence"};
  const bool ok = read_object(in, [&](const std::string& key) -> std::optional<bool> {
    keys.saw(key);
    if (key == "caller_body_hash") return read_text(in, c.caller_body_hash);
    if (key == "language") return read_text(in, c.language);
    if (key == "raw_text") return read_text(in, c.raw_text);
    if (key == "qualifier") return read_text(in, c.qualifier);
    if (key == "callee_name") return read_text(in, c.callee_name);
    if (key == "site_offset") return read_integer(in, c.site_offset);
    if (key == "confidence") return read_float(in, c.confidence);
    return std::nullopt;
  });
  return ok && keys.complete();
}

bool read_region(In& in, OwnedRegion& r) {
  // The two optional keys are not listed: when they are missing the values stay empty, just as for
  // null.
  Keys keys{"body_hash", "region_key", "kind", "start_byte", "end_byte", "nesting"};
  const bool ok = read_object(in, [&](const std::string& key) -> std::optional<bool> {
    keys.saw(key);
    if (key == "body_hash") return read_text(in, r.body_hash);
    if (key == "region_key") return read_text(in, r.region_key);
    if (key == "parent_region_key") return read_optional_text(in, r.parent_region_key);
    if (key == "kind") return read_text(in, r.kind);
    if (key == "start_byte") return read_integer(in, r.start_byte);
    if (key == "end_byte") return read_integer(in, r.end_byte);
    if (key == "nesting") return read_integer(in, r.nesting);
    if (key == "decision_kind") return read_optional_text(in, r.decision_kind);
    return std::nullopt;
  });
  return ok && keys.complete();
}

bool read_field_use(In& in, OwnedFieldUse& u) {
  Keys keys{"type_object_path", "method_body_hash", "field_qname", "access"};
  const bool ok = read_object(in, [&](const std::string& key) -> std::optional<bool> {
    keys.saw(key);
    if (key == "type_object_path") return read_text(in, u.type_object_path);
    if (key == "method_body_hash") return read_text(in, u.method_body_hash);
    if (key == "field_qname") return read_text(in, u.field_qname);
    if (key == "access") return read_text(in, u.access);
    return std::nullopt;
  });
  return ok && keys.complete();
}

bool read_import(In& in, OwnedImport& i) {
  Keys keys{"blob_hash", "language", "local_alias", "target_module", "imported_symbol", "kind", "is_default"};
  const bool ok = read_object(in, [&](const std::string& key) -> std::optional<bool> {
    keys.saw(key);
    if (key == "blob_hash") return read_text(in, i.blob_hash);
    if (key == "language") return read_text(in, i.language);
    if (key == "local_alias") return read_text(in, i.local_alias);
    if (key == "target_module") return read_text(in, i.target_module);
    if (key == "imported_symbol") return read_text(in, i.imported_symbol);
    if (key == "kind") return read_text(in, i.kind);
    if (key == "is_default") return read_bool(in, i.is_default);
    return std::nullopt;
  });
  return ok && keys.complete();
}

// Null means the part was not captured. `out` is assigned after the whole record has been read, so
// a failure leaves it as it was.
template <class Record, class ReadRecord>
bool read_optional_record(In& in, std::optional<Record>& out, ReadRecord read_record) {
  if (in.literal("null")) {
    out.reset();
    return true;
  }
  Record record;
  if (!read_record(in, record)) return false;
  out = std::move(record);
  return true;
}

// The SHA-256 of the whole file in hex. A file that cannot be opened or read yields a fixed word,
// which no digest can equal, so the key changes once the file becomes readable.
std::string file_hash(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "unreadable";
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return in.bad() ? "unreadable" : sha256::hex_digest(bytes);
}

}  // namespace

// Writes all nine keys, with null for an absent part and [] for an empty list. The file's text is
// not part of the record; replay must be given it again.
std::string write_captured_file(const CapturedFile& captured) {
  std::string buffer;
  buffer.reserve(128);
  Out out(buffer);
  out.open();
  out.key("package");
  if (captured.package) {
    write_package(out, *captured.package);
  } else {
    out.null();
  }
  out.key("file");
  if (captured.file) {
    write_file(out, *captured.file);
  } else {
    out.null();
  }
  out.key("file_content");
  if (captured.file_content) {
    write_file_content(out, *captured.file_content);
  } else {
    out.null();
  }
  out.key("symbols").array(captured.symbols, write_symbol);
  out.key("local_metrics").array(captured.local_metrics, write_local_metric);
  out.key("raw_calls").array(captured.raw_calls, write_raw_call);
  out.key("regions").array(captured.regions, write_region);
  out.key("field_uses").array(captured.field_uses, write_field_use);
  out.key("imports").array(captured.imports, write_import);
  out.close();
  return buffer;
}

std::optional<CapturedFile> read_captured_file(std::string_view bytes) {
  In in(bytes);
  CapturedFile captured;
  // A record without import bindings was written before they were
  // extracted; it reads as no record, so the file is extracted again.
  Keys keys{"symbols", "local_metrics", "raw_calls", "regions", "field_uses", "imports"};
  const bool ok = read_object(in, [&](const std::string& key) -> std::optional<bool> {
    keys.saw(key);
    if (key == "package") return read_optional_record(in, captured.package, read_package);
    if (key == "file") return read_optional_record(in, captured.file, read_file);
    if (key == "file_content") return read_optional_record(in, captured.file_content, read_file_content);
    if (key == "symbols") return read_list(in, captured.symbols, read_symbol);
    if (key == "local_metrics") return read_list(in, captured.local_metrics, read_local_metric);
    if (key == "raw_calls") return read_list(in, captured.raw_calls, read_raw_call);
    if (key == "regions") return read_list(in, captured.regions, read_region);
    if (key == "field_uses") return read_list(in, captured.field_uses, read_field_use);
    if (key == "imports") return read_list(in, captured.imports, read_import);
    return std::nullopt;
  });
  // Bytes left over after the object also refuse the record. Partly filled facts are dropped, so
  // the caller sees either a complete capture or nothing.
  if (!ok || !keys.complete() || !in.at_end()) return std::nullopt;
  return captured;
}

// The unnamed argument is the text itself, left out to keep the record small. A second call
// replaces the first.
void CapturingWriter::file_content(std::string_view content_hash, std::string_view, std::uint32_t line_count,
                                   std::string_view encoding) {
  captured_.file_content = OwnedFileContent{std::string(content_hash), line_count, std::string(encoding)};
}

void CapturingWriter::local_metric(const store::LocalMetricInput& m) {
  captured_.local_metrics.push_back(OwnedLocalMetric{.body_hash = std::string(m.body_hash), .metrics = m.metrics});
}

// Copies the texts so that the capture can outlive the input. No row exists yet, so the returned
// id is a placeholder, and the input's package id is left out because replay supplies the real
// one.
std::int64_t CapturingWriter::file(const store::FileInput& f) {
  captured_.file = OwnedFile{std::string(f.path),  std::string(f.language), std::string(f.content_hash),
                             f.is_generated,       f.line_count,            f.size_bytes};
  return 0;
}

void CapturingWriter::region(const store::RegionInput& r) {
  OwnedRegion region;
  region.body_hash = r.body_hash;
  region.region_key = r.region_key;
  if (r.parent_region_key) region.parent_region_key = std::string(*r.parent_region_key);
  region.kind = r.kind;
  region.start_byte = r.start_byte;
  region.end_byte = r.end_byte;
  region.nesting = r.nesting;
  if (r.decision_kind) region.decision_kind = std::string(*r.decision_kind);
  captured_.regions.push_back(std::move(region));
}

// The values are given by position and many neighbours are strings, so a swapped pair would
// compile and store wrong facts. Their order must follow the fields of OwnedSymbol.
std::int64_t CapturingWriter::symbol(const store::SymbolInput& s) {
  captured_.symbols.push_back(OwnedSymbol{
      std::string(s.object_path), std::string(s.name), std::string(s.display_name), std::string(s.name_expanded),
      s.kind, std::string(s.receiver_type), std::string(s.signature_structured), std::string(s.doc),
      s.is_exported, s.is_test, std::string(s.body_hash), std::string(s.token_hash), std::string(s.blob_hash),
      s.start_byte, s.end_byte, s.start_line, s.end_line});
  return 0;
}

// Keeps one package per file; a later call overwrites an earlier one. The 0 returned stands for
// the id that replay obtains from the real writer.
std::int64_t CapturingWriter::package(const store::PackageInput& p) {
  captured_.package = OwnedPackage{std::string(p.import_path), std::string(p.module)};
  return 0;
}

void CapturingWriter::raw_call(const store::RawCallInput& c) {
  captured_.raw_calls.push_back(OwnedRawCall{std::string(c.caller_body_hash), std::string(c.language),
                                             std::string(c.raw_text), std::string(c.qualifier),
                                             std::string(c.callee_name), c.site_offset, c.confidence});
}

void CapturingWriter::import_binding(const store::ImportInput& i) {
  captured_.imports.push_back(OwnedImport{std::string(i.blob_hash), std::string(i.language),
                                          std::string(i.local_alias), std::string(i.target_module),
                                          std::string(i.imported_symbol), std::string(i.kind), i.is_default});
}

void CapturingWriter::field_use(const store::FieldUseInput& u) {
  captured_.field_uses.push_back(OwnedFieldUse{std::string(u.type_object_path), std::string(u.method_body_hash),
                                               std::string(u.field_qname), std::string(u.access)});
}

// Sends captured facts to a writer grouped by kind, not in the order they were extracted.
// `content` must be the text the facts came from, since symbol and region positions are byte
// offsets.
void replay(const CapturedFile& captured, std::string_view content, std::string_view path_text,
            store::IndexWriter& writer) {
  // The package goes first because the file, symbols and field uses carry the id it returns. It
  // stays 0 when no package was captured.
  std::int64_t package_id = 0;
  if (captured.package) {
    package_id = writer.package(store::PackageInput{captured.package->import_path, captured.package->module});
  }
  if (captured.file) {
    store::FileInput file;
    // The caller's path is used, not the one in the record.
    file.path = path_text;
    file.language = captured.file->language;
    file.content_hash = captured.file->content_hash;
    file.package_id = package_id;
    file.is_generated = captured.file->is_generated;
    file.line_count = captured.file->line_count;
    file.size_bytes = captured.file->size_bytes;
    writer.file(file);
  }
  if (captured.file_content) {
    writer.file_content(captured.file_content->content_hash, content, captured.file_content->line_count,
                        captured.file_content->encoding);
  }
  for (const OwnedSymbol& s : captured.symbols) {
    store::SymbolInput input;
    input.package_id = package_id;
    input.object_path = s.object_path;
    input.name = s.name;
    input.display_name = s.display_name;
    input.name_expanded = s.name_expanded;
    input.receiver_type = s.receiver_type;
    input.signature_structured = s.signature_structured;
    input.doc = s.doc;
    input.body_hash = s.body_hash;
    input.token_hash = s.token_hash;
    input.blob_hash = s.blob_hash;
    input.kind = s.kind;
    input.is_exported = s.is_exported;
    input.is_test = s.is_test;
    input.start_byte = s.start_byte;
    input.end_byte = s.end_byte;
    input.start_line = s.start_line;
    input.end_line = s.end_line;
    writer.symbol(input);
  }
  for (const OwnedLocalMetric& m : captured.local_metrics) {
    writer.local_metric(store::LocalMetricInput{.body_hash = m.body_hash, .metrics = m.metrics});
  }
  for (const OwnedRawCall& c : captured.raw_calls) {
    writer.raw_call(store::RawCallInput{c.caller_body_hash, c.language, c.raw_text, c.qualifier, c.callee_name,
                                        c.site_offset, c.confidence});
  }
  for (const OwnedRegion& r : captured.regions) {
    store::RegionInput region;
    region.body_hash = r.body_hash;
    region.region_key = r.region_key;
    region.kind = r.kind;
    if (r.parent_region_key) region.parent_region_key = *r.parent_region_key;
    if (r.decision_kind) region.decision_kind = *r.decision_kind;
    region.start_byte = r.start_byte;
    region.end_byte = r.end_byte;
    region.nesting = r.nesting;
    writer.region(region);
  }
  // Like symbols, field uses get the package id of this run. Raw calls, regions and metrics refer
  // to their owner by body hash and need no id.
  for (const OwnedFieldUse& u : captured.field_uses) {
    writer.field_use(store::FieldUseInput{package_id, u.type_object_path, u.method_body_hash, u.field_qname,
                                          u.access});
  }
  for (const OwnedImport& i : captured.imports) {
    writer.import_binding(store::ImportInput{i.blob_hash, i.language, i.local_alias, i.target_module,
                                             i.imported_symbol, i.kind, i.is_default});
  }
}

bool capture_store_replay(store::DuckWriter& writer, const std::filesystem::path& root,
                          const std::filesystem::path& path, std::string_view content, std::string_view repo_id,
                          std::string_view rel_path, std::string_view content_key, std::string_view path_text) {
  CapturedFile captured;
  CapturingWriter capturing(captured);
  // If extraction fails, nothing is stored and nothing reaches the writer; whatever was captured
  // up to then is dropped.
  if (!index_source_into(capturing, {root}, path, content)) return false;
  writer.put_cached_facts(repo_id, rel_path, content_key, write_captured_file(captured));
  // New facts also go through replay, so the writer receives them in the same order as facts read
  // back from the cache.
  replay(captured, content, path_text, writer);
  return true;
}

// Drops the regions, field uses and file text record and shares the rest as read-only. A replay of
// the result would write none of the dropped parts, so full facts must be used for that.
ScoredFacts scored_part(CapturedFile&& facts) {
  facts.regions = {};
  facts.field_uses = {};
  facts.file_content.reset();
  return std::make_shared<const CapturedFile>(std::move(facts));
}

// The newline keeps the two parts apart: without it "ab" with "c" and "a" with "bc" would give the
// same key.
std::string memo_key(std::string_view rel_path, std::string_view content_key) {
  std::string key(rel_path);
  key += '\n';
  key += content_key;
  return key;
}

// Returns null when the key is absent. A hit is not null, because put refuses null facts.
ScoredFacts FactsMemo::find(const std::string& key) {
  const auto at = entries_.find(key);
  if (at == entries_.end()) return nullptr;
  // Moves the entry to the front as the most recently used. Splicing relinks the node without
  // invalidating iterators, so the stored `place` stays right.
  order_.splice(order_.begin(), order_, at->second.place);
  return at->second.facts;
}

// `bytes` is the caller's measure of the entry's size. It is kept with the entry so that eviction
// takes off exactly what was added here.
void FactsMemo::put(const std::string& key, ScoredFacts facts, std::size_t bytes) {
  // A key already present keeps its facts and its place in the order; a second list node for it
  // would outlive the map entry it belongs to.
  if (!facts || entries_.contains(key)) return;
  order_.push_front(key);
  entries_.emplace(key, Entry{std::move(facts), bytes, order_.begin()});
  bytes_ += bytes;
  // Evicts from the least recently used end but leaves the newest entry, even one larger than the
  // budget. With a budget of 100 and entries of 60 and 30, adding 50 makes 140; dropping the 60,
  // if oldest, leaves 80.
  while (bytes_ > budget_ && order_.size() > 1) {
    const auto last = entries_.find(order_.back());
    // The size must be taken off before the erase, which invalidates `last`.
    bytes_ -= last->second.bytes;
    entries_.erase(last);
    order_.pop_back();
  }
}

// Names a repository by its common git directory, which linked worktrees share, so they get the
// same id and can use each other's cached facts.
std::string repository_id(const std::filesystem::path& root) {
  auto output = git::run({"rev-parse", "--path-format=absolute", "--git-common-dir"}, root);
  std::error_code ec;
  if (output && output->success()) {
    std::string dir = git::trim(output->out);
    if (!dir.empty()) {
      // Resolves symbolic links so that different routes to one repository give one id. If this
      // fails, the folder's own path is used below.
      auto canonical = std::filesystem::canonical(dir, ec);
      if (!ec) return fs::lossy_utf8(canonical.string());
    }
  }
  // Outside a repository, or when git fails, the root itself is the identity, unresolved if even
  // that cannot be made canonical.
  auto canonical = std::filesystem::canonical(root, ec);
  return fs::lossy_utf8(ec ? root.string() : canonical.string());
}

// Describes the nearest manifest at or above `dir`, worked out once per manifest name and folder.
// A manifest edited later is not noticed by the same FactCacheKeys object.
std::string FactCacheKeys::manifest_fingerprint(std::string_view manifest, const std::filesystem::path& dir) {
  auto [entry, inserted] = manifests_.try_emplace({std::string(manifest), dir});
  // The entry was inserted empty and stays so when no manifest is found, so that a failed search
  // is remembered too.
  if (!inserted) return entry->second;
  if (const auto found = indexer::syntax::find_up(dir, manifest)) {
    // Where the manifest lies relative to the folder decides the package
    // path as much as its contents do.
    const std::filesystem::path manifest_path = (found->empty() ? std::filesystem::path(".") : *found) / manifest;
    // For "repo/internal/db" with the manifest in "repo" this is "internal/db", a newline and the
    // manifest's hash. Moving the folder or editing the manifest thus changes the key.
    entry->second = fs::path_text(dir.lexically_relative(*found)) + '\n' + file_hash(manifest_path);
  }
  return entry->second;
}

// The key depends on the path just through its extension and, for .go and .rs files, its folder.
// Equal files of other languages share a key wherever they lie, which is why the store and the
// memo also take the relative path.
std::string FactCacheKeys::content_key(const std::filesystem::path& path, std::string_view content_hash) {
  sha256::Hasher hasher;
  // The revision after the words changes whenever extraction reports other
  // facts for the same bytes (2: import bindings, receiver-variable calls).
  hasher.update(std::string_view("tavro parse facts 2\n"));
  hasher.update(kVersion);
  hasher.update(std::string_view("\n"));
  hasher.update(content_hash);
  const std::filesystem::path dir = path.parent_path();
  // The manifest's name goes in even when none is found, with an empty fingerprint after it, so
  // adding the manifest later gives a new key.
  const auto fold = [&](std::string_view manifest) {
    hasher.update(std::string_view("\n"));
    hasher.update(manifest);
    hasher.update(std::string_view("\n"));
    hasher.update(manifest_fingerprint(manifest, dir));
  };
  const std::filesystem::path extension = path.extension();
  if (extension == ".go") fold("go.mod");
  if (extension == ".rs") fold("Cargo.toml");
  return sha256::hex(hasher.finish());
}

}  // namespace tavro::cli
