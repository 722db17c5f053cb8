/*
 * Pins the exact text the JSON writer produces and checks that it can be read back. The float
 * tests call the formatting functions directly, the writer tests compare whole documents in both
 * layouts, and the string tests pass the escaped text to the parser. FailingBuf stands in for an
 * output that runs out of room, to show that a write error reaches the writer's status. Expected
 * texts are compared byte for byte, so a change of layout breaks them on purpose.
 */
#include "tavro/base/json.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <streambuf>

namespace tavro::json {
namespace {

TEST(JsonFloat, F64Layout) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.001, "0.001"},
      {0.00125, "0.00125"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1.5e16, "1.5e+16"},
      {1e16, "1e+16"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.value), c.text) << c.text;
  }
}

// The limits differ from those of doubles: 0.000001f is still plain, and the exponent already
// starts at 1e13f. Digits must be the shortest for a float; 0.1f widened to double first would
// print as 0.10000000149011612.
TEST(JsonFloat, F32LayoutUsesItsOwnWidth) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"},
      {0.95f, "0.95"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f32(c.value), c.text) << c.text;
  }
}

template <class F>
F read_back(const std::string& text) {
  F value{};
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // The parse must use up the whole text; otherwise a valid prefix followed by stray characters
  // would pass unnoticed.
  EXPECT_EQ(res.ptr, text.data() + text.size()) << text;
  return value;
}

// Includes the extremes, where digits are easily lost: 5e-324 and 1e-45f are the smallest
// subnormals, and the largest finite value of each type is there too. Exact equality is intended.
TEST(JsonFloat, ShortestTextReadsBack) {
  for (double v : {0.1, 1.0 / 3.0, 2.0 / 3.0 * 1e-9, 6.02214076e23, 5e-324, 1.7976931348623157e308}) {
    EXPECT_EQ(read_back<double>(format_f64(v)), v) << format_f64(v);
  }
  for (float v : {0.1f, 1.0f / 3.0f, 3.4028235e38f, 1e-45f}) {
    EXPECT_EQ(read_back<float>(format_f32(v)), v) << format_f32(v);
  }
}

TEST(JsonWriter, EnvelopeExampleByteForByte) {
  std::ostringstream out;
  Writer w(out, Layout::Pretty);
  w.begin_object()
      .member("schema_version", 1u)
      .member("command", "search")
      .key("data")
      .begin_array()
      .end_array()
      .key("meta")
      .begin_object()
      .member("elapsed_ms", std::uint64_t{12})
      .member("tavro_version", "0.1.0-preview.16")
      .member("truncated", false)
      .end_object()
      .end_object();
  ASSERT_TRUE(w.status());
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"command\": \"search\",\n"
            "  \"data\": [],\n"
            "  \"meta\": {\n"
            "    \"elapsed_ms\": 12,\n"
            "    \"tavro_version\": \"0.1.0-preview.16\",\n"
            "    \"truncated\": false\n"
            "  }\n"
            "}");
}

// The writer gets no layout argument here, so this also fixes Pretty as the default. Empty
// containers stay on one line, even when nested.
TEST(JsonWriter, PrettyNestingAndEmptyContainers) {
  std::ostringstream out;
  Writer w(out);
  w.begin_array().begin_object().end_object().begin_array().integer(-3).null().f64(0.5).end_array().end_array();
  EXPECT_EQ(out.str(),
            "[\n"
            "  {},\n"
            "  [\n"
            "    -3,\n"
            "    null,\n"
            "    0.5\n"
            "  ]\n"
            "]");
}

// Members come out in the order written, z before a, not sorted.
TEST(JsonWriter, CompactHasNoWhitespaceAndKeepsKeyOrder) {
  std::ostringstream out;
  Writer w(out, Layout::Compact);
  w.begin_object().member("z", 1).member("a", true).key("list").begin_array().string("x").f32(0.1f).end_array();
  w.key("empty").begin_object().end_object().end_object();
  EXPECT_EQ(out.str(), R"({"z":1,"a":true,"list":["x",0.1],"empty":{}})");
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  append_string(out, "a\"b\\c/d\n\t\b\f\r\x01\x1f\x7f é");
  EXPECT_EQ(out, "\"a\\\"b\\\\c/d\\n\\t\\b\\f\\r\\u0001\\u001f\x7f é\"");
  // Escapes at either end and texts without plain bytes.
  for (const auto& [text, json] : std::vector<std::pair<std::string, std::string>>{
           {"", R"("")"}, {"\n", R"("\n")"}, {"\"x\\", R"("\"x\\")"}, {"\x01\x02", R"("\u0001\u0002")"}}) {
    std::string quoted;
    append_string(quoted, text);
    EXPECT_EQ(quoted, json);
  }
  // What the writer escapes, a reader gets back unchanged.
  const std::string original("nul\0 and \x02 \xe2\x82\xac", 14);
  std::string quoted;
  append_string(quoted, original);
  auto parsed = parse(quoted);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->get<std::string>(), original);
}

// A stream buffer that accepts a few bytes and then fails every write.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(int room) : room_(room) {}

 protected:
  // This buffer never sets up a put area, so each single character written arrives here and uses
  // one byte of room.
  int_type overflow(int_type ch) override {
    if (room_-- <= 0) return traits_type::eof();
    return ch;
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    // A block is taken whole or not at all. Setting room_ to 0 makes later, shorter writes fail
    // too, so the stream cannot appear to recover.
    if (room_ < n) {
      room_ = 0;
      return 0;
    }
    room_ -= static_cast<int>(n);
    return n;
  }

 private:
  int room_;
};

TEST(JsonWriter, StreamFailureIsReported) {
  // Five bytes cannot hold even the opening brace and the quoted key, so the failure comes
  // whatever pieces the writer sends.
  FailingBuf buf(5);
  std::ostream out(&buf);
  Writer w(out);
  w.begin_object().member("key", "a long value that no longer fits").end_object();
  EXPECT_FALSE(w.ok());
  auto status = w.status();
  ASSERT_FALSE(status);
  EXPECT_FALSE(status.error().display().empty());
}

TEST(JsonParse, SyntaxErrorIsAnError) {
  // The text ends where a value is due, and this must come back as an error, not as a partial
  // document.
  EXPECT_FALSE(parse("{\"a\":"));
  auto ok = parse(R"({"a":[1,2.5,null]})");
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["a"][1].get<double>(), 2.5);
}

}  // namespace
}  // namespace tavro::json
