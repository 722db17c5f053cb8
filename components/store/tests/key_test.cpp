// Key discovery, the data folder and the guard of open_default.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "tavro/testing/store.hpp"
#include "tavro/store/db.hpp"
#include "tavro/store/key.hpp"

namespace tavro::store {
namespace {

using testing::ScopedEnv;
using testing::StoreTest;

// Sixty-four lower-case hex digits. key_hex results are compared with this text directly, so it
// must keep that length and case.
const std::string kLowerKey = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

// Only the digits go through here: a "0x" prefix is added afterwards, because discover does not
// strip "0X".
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// One value of TAVRO_DB_KEY and what discover must make of it. The error text leaves out the
// common "encryption key unavailable: " prefix, which the loop adds.
struct KeyCase {
  const char* label;
  std::string value;
  std::string error;  // empty: the value reads as kLowerKey
};

TEST(KeyDiscovery, ReadsTavroDbKeyOrNamesWhatIsWrong) {
  // One character short, so that a row can add a single bad character and still reach 64, which
  // gets it past the length check to the digit check.
  const std::string digits63 = kLowerKey.substr(0, 63);
  // Length is counted in bytes after trimming and prefix removal, and is checked before the
  // digits. So 63 digits plus a two-byte character report 65, not a non-hex character. In "0x 0x"
  // plus the key, the first prefix goes but the blank behind it stops the stripping, which leaves
  // 1 + 2 + 64 = 67.
  const KeyCase cases[] = {
      {"lower case", kLowerKey, ""},
      {"upper case with blanks and two prefixes", " 0x0x" + upper(kLowerKey) + " ", ""},
      {"one prefix", "0x" + kLowerKey, ""},
      {"tabs and line breaks", "\t" + kLowerKey + "\r\n", ""},
      {"unicode blanks", "\xC2\xA0" + kLowerKey + "\xE3\x80\x80", ""},
      {"63 digits", digits63, "TAVRO_DB_KEY must be 64 hex chars, got 63"},
      {"65 digits", kLowerKey + "0", "TAVRO_DB_KEY must be 64 hex chars, got 65"},
      {"upper-case prefix counts", "0X" + kLowerKey, "TAVRO_DB_KEY must be 64 hex chars, got 66"},
      {"prefix inside the blanks only once", "0x 0x" + kLowerKey,
       "TAVRO_DB_KEY must be 64 hex chars, got 67"},
      {"empty", "", "TAVRO_DB_KEY must be 64 hex chars, got 0"},
      {"only blanks", "   ", "TAVRO_DB_KEY must be 64 hex chars, got 0"},
      {"letter beyond f", digits63 + "g", "TAVRO_DB_KEY contains non-hex characters"},
      {"plus sign", "+" + digits63, "TAVRO_DB_KEY contains non-hex characters"},
      {"minus sign", digits63.substr(0, 62) + "-1", "TAVRO_DB_KEY contains non-hex characters"},
      {"two-byte character in 64 bytes", kLowerKey.substr(0, 62) + "\xC3\xA9",
       "TAVRO_DB_KEY contains non-hex characters"},
      {"two-byte character counts as two", digits63 + "\xC3\xA9",
       "TAVRO_DB_KEY must be 64 hex chars, got 65"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env;
    env.set("TAVRO_DB_KEY", c.value);
    auto key = discover();
    if (c.error.empty()) {
      // The ASSERT forms leave the test at the first failing row, which keeps the lines below from
      // reading a key that is not there.
      ASSERT_TRUE(key) << key.error().display();
      EXPECT_EQ(key_hex(*key), kLowerKey);
    } else {
      ASSERT_FALSE(key);
      EXPECT_TRUE(key.error().is<StoreError::KeyUnavailable>());
      EXPECT_EQ(key.error().display(), "encryption key unavailable: " + c.error);
      // No key material leaks into the error text.
      EXPECT_EQ(key.error().display().find(kLowerKey.substr(0, 16)), std::string::npos);
    }
  }
}

TEST(KeyDiscovery, MachineKeyIsStableAndIgnoresSurroundingBlanks) {
  ScopedEnv env;
  // With the variable set, discover would take the key from it and the machine path would go
  // untested.
  env.unset("TAVRO_DB_KEY");
  auto first = discover();
  auto second = discover();
  ASSERT_TRUE(first) << first.error().display();
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  // One leading blank and one trailing line break must not change the derived key.
  EXPECT_EQ(derive_key(" machine\n"), derive_key("machine"));
  EXPECT_NE(derive_key("machine-a"), derive_key("machine-b"));
}

TEST(KeyDiscovery, KeyTextIsLowerCaseHexInByteOrder) {
  // The braces zero all the bytes, so the 30 between the two set below must print as 60 zeros.
  DbKey key{};
  // A value below 0x10 shows that the leading zero is kept: the byte prints as "0a", not "a".
  key[0] = 0x0A;
  key[31] = 0xF0;
  const std::string text = key_hex(key);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 2), "0a");
  EXPECT_EQ(text.substr(62), "f0");
  EXPECT_EQ(text.substr(2, 60), std::string(60, '0'));
}

TEST(DefaultPath, FollowsTavroHomeThenHome) {
  struct Case {
    const char* label;
    const char* tavro_home;  // nullptr: unset
    const char* home;
    std::string expected;  // empty: the no-folder error
  };
  const Case cases[] = {
      {"tavro home wins", "/srv/th", "/home/u", "/srv/th/data/storepool.bin"},
      {"empty tavro home is relative", "", "/home/u", "data/storepool.bin"},
      {"home fallback", nullptr, "/home/u", "/home/u/.tavro/data/storepool.bin"},
      {"invalid unicode tavro home falls back", "/srv/\xFF", "/home/u",
       "/home/u/.tavro/data/storepool.bin"},
      {"neither", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv env;
    // A null pointer and an empty string are different cases: "" is set as an empty variable and
    // gives a relative path, while null unsets it and lets HOME decide. Both variables are set or
    // unset for each row, so no row depends on the one before.
    if (c.tavro_home) env.set("TAVRO_HOME", c.tavro_home); else env.unset("TAVRO_HOME");
    if (c.home) env.set("HOME", c.home); else env.unset("HOME");
    auto path = Store::default_path();
    if (c.expected.empty()) {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().display(),
                "encryption key unavailable: neither TAVRO_HOME nor HOME is set");
    } else {
      ASSERT_TRUE(path) << path.error().display();
      EXPECT_EQ(path->string(), c.expected);
    }
  }
}

TEST_F(StoreTest, OpenDefaultWithoutAnyFolderFails) {
  env_.unset("TAVRO_HOME");
  env_.unset("HOME");
  // Without a key in the environment, the refusal can only be about the missing folder, not about
  // a key set without TAVRO_HOME.
  env_.unset("TAVRO_DB_KEY");
  auto store = Store::open_default();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().display(),
            "encryption key unavailable: neither TAVRO_HOME nor HOME is set");
}

// TAVRO_DB_KEY is not set here: the test relies on the fixture having set it, and the expected
// message depends on that.
TEST_F(StoreTest, OpenDefaultRefusesAKeyWithoutADataFolder) {
  // HOME points at a scratch folder so that nothing real could be touched.
  env_.unset("TAVRO_HOME");
  env_.set("HOME", home_.string());
  auto refused = Store::open_default();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StoreError::KeyUnavailable>());
  const std::string text = refused.error().display();
  EXPECT_NE(text.find("Store::open_default"), std::string::npos) << text;
  EXPECT_NE(text.find("TAVRO_DB_KEY is set while TAVRO_HOME is not"), std::string::npos) << text;
  // The refusal must come before the data folder under HOME is created.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".tavro"));

  // An explicit path is the caller's choice and opens.
  auto explicit_store = Store::open(home_ / "elsewhere" / "store.bin");
  ASSERT_TRUE(explicit_store) << explicit_store.error().display();
}

TEST_F(StoreTest, AllFormsOfOneKeyOpenTheSameStore) {
  env_.set("TAVRO_DB_KEY", kLowerKey);
  {
    // The inner block destroys this store before the same file is opened again with the other
    // spelling of the key.
    auto store = open_store();
    ASSERT_TRUE(store.set_setting("probe", "same"));
  }
  env_.set("TAVRO_DB_KEY", " 0x0x" + upper(kLowerKey) + "\n");
  auto store = open_store();
  auto value = store.get_setting("probe");
  ASSERT_TRUE(value);
  // The outer result reports a failed read and the inner optional a missing setting, which would
  // show up here as "<unset>".
  EXPECT_EQ(value->value_or("<unset>"), "same");
}

TEST_F(StoreTest, MachineKeyReopensItsOwnStore) {
  env_.unset("TAVRO_DB_KEY");
  {
    auto store = open_store();
    ASSERT_TRUE(store.set_setting("probe", "machine"));
  }
  {
    auto store = open_store();
    auto value = store.get_setting("probe");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->value_or("<unset>"), "machine");
  }
  // The test key is a different key: the file does not open with it.
  env_.set("TAVRO_DB_KEY", testing::test_key_hex());
  // open_default hands back the error for inspection, whereas open_store gives the store itself.
  // TAVRO_HOME is unchanged, so both mean the same file.
  auto other = Store::open_default();
  ASSERT_FALSE(other);
  // The key is well formed, so discovery succeeds and the failure comes from the database, not as
  // KeyUnavailable.
  EXPECT_TRUE(other.error().is<StoreError::DuckDb>());
}

}  // namespace
}  // namespace tavro::store
