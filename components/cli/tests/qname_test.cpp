/*
 * Checks how a typed symbol name becomes one object path inside one project, or fails with an
 * exact message. The tests open a store themselves and fill it through the exec helpers; the main
 * table test uses seed, whose rows are chosen to collide by name, receiver, package and project.
 * Expected outcomes are split by error kind: a name that cannot be resolved is a user error, while
 * a broken table is a store error.
 */
#include <gtest/gtest.h>
#include "tavro/store/session.hpp"

#include <string>

#include "index_fixture.hpp"
#include "tavro/cli/commands/qname.hpp"

namespace tavro::cli::testing {
namespace {

using commands::qname::resolve_symbol_qname;

class QnameTest : public IndexEnvTest {
 protected:
  // A failed ASSERT leaves only this helper, so the calling test goes on after a rejected script;
  // the failure text carries the SQL to show which one it was.
  void exec(store::Store& store, const std::string& sql) {
    auto result = store.session().run_script(sql);
    ASSERT_TRUE(result) << result.error().display() << "\n" << sql;
  }
  void exec(store::Store& store, const std::string& sql, const store::Params& params) {
    auto result = store.session().execute(sql, params);
    ASSERT_TRUE(result) << result.error().display() << "\n" << sql;
  }

  // Project 1: packages store (id 1), internal/x/pkg (id 2), shared (id 3);
  // project 2 holds a same-named symbol that project 1 must never see.
  void seed(store::Store& store) {
    exec(store,
         "INSERT INTO packages(id, project_id, import_path) VALUES "
         "(1, 1, 'store'), (2, 1, 'internal/x/pkg'), (3, 1, 'shared'), (4, 2, 'store')");
    // Rows 2 and 7 share package and name and differ only in receiver, so pkg.Func has to prefer
    // the plain function. Rows 3 and 4 store a missing receiver as NULL and as an empty string,
    // and both must turn up as candidates for Open.
    exec(store,
         "INSERT INTO symbols(id, project_id, package_id, object_path, name, receiver_type, is_test) VALUES "
         "(1, 1, 1, 'store.(*Writer).Flush', 'Flush', '*Writer', 0),"
         "(2, 1, 2, 'internal/x/pkg.Func', 'Func', '', 0),"
         "(3, 1, 1, 'store.Open', 'Open', NULL, 0),"
         "(4, 1, 3, 'shared.Open', 'Open', '', 0),"
         "(5, 1, 3, 'shared.Unique', 'Unique', '', 0),"
         "(6, 2, 4, 'store.Close', 'Close', '', 0),"
         "(7, 1, 2, 'internal/x/pkg.Reader.Func', 'Func', 'Reader', 0)");
    // Nine symbols share the name Dup: the resolver lists only 8 of them,
    // the non-test ones first.
    for (int i = 0; i < 9; ++i) {
      // Only Dup0 is a test symbol. By path it would come first, but it sorts behind Dup1 to Dup8
      // and so is the one dropped from the list of eight.
      exec(store,
           "INSERT INTO symbols(id, project_id, package_id, object_path, name, receiver_type, is_test) VALUES "
           "($1, 1, 3, $2, 'Dup', '', $3)",
           {100 + i, "shared.Dup" + std::to_string(i), store::Param::int32(i == 0 ? 1 : 0)});
    }
  }
};

TEST_F(QnameTest, ResolvesTypedNamesOrSaysWhy) {
  store::Store store = open_store();
  seed(store);
  struct Case {
    const char* name;
    std::string typed;
    std::string path;   // expected result, or
    std::string error;  // expected user message
  };
  std::string eight;
  for (int i = 1; i < 9; ++i) eight += std::string(i == 1 ? "" : " | ") + "shared.Dup" + std::to_string(i);
  const Case cases[] = {
      {"blank", " \t", "", "symbol qname is required"},
      {"empty", "", "", "symbol qname is required"},
      {"unicode blank", "\u3000\u00a0", "", "symbol qname is required"},
      {"exact object path", "shared.Unique", "shared.Unique", ""},
      {"bare unique name", "Unique", "shared.Unique", ""},
      {"receiver stored as pointer", "Writer.Flush", "store.(*Writer).Flush", ""},
      {"package receiver name", "store.Writer.Flush", "store.(*Writer).Flush", ""},
      {"last import path segment, the function before a same-named method", "pkg.Func", "internal/x/pkg.Func", ""},
      {"leading blank is kept", " Unique", "", "symbol not found:  Unique"},
      {"trailing dot", "pkg.", "", "symbol not found: pkg."},
      {"other project", "Close", "", "symbol not found: Close"},
      {"two candidates", "Open", "", "ambiguous symbol \"Open\"; matches: shared.Open | store.Open"},
      {"nine share a name", "Dup", "", "ambiguous symbol \"Dup\"; matches: " + eight},
      {"quoted in the message", "a\"b.Open", "", "symbol not found: a\"b.Open"},
  };
  for (const Case& c : cases) {
    auto resolved = resolve_symbol_qname(store, 1, c.typed);
    // An empty error text marks a case that must resolve. The streamed error or value is evaluated
    // only when its assertion fails, which is when that side of the result exists.
    if (c.error.empty()) {
      ASSERT_TRUE(resolved.has_value()) << c.name << ": " << resolved.error().display();
      EXPECT_EQ(*resolved, c.path) << c.name;
    } else {
      ASSERT_FALSE(resolved.has_value()) << c.name << ": " << *resolved;
      EXPECT_TRUE(resolved.error().is<CommandError::User>()) << c.name;
      EXPECT_EQ(resolved.error().display(), c.error) << c.name;
    }
  }
}

TEST_F(QnameTest, AmbiguousNamesAreQuotedInDebugForm) {
  store::Store store = open_store();
  exec(store, "INSERT INTO packages(id, project_id, import_path) VALUES (1, 1, 'p'), (2, 1, 'q')");
  exec(store,
       "INSERT INTO symbols(id, project_id, package_id, object_path, name) VALUES "
       "(1, 1, 1, 'p.a\\b', 'a\\b'), (2, 1, 2, 'q.a\\b', 'a\\b')");
  // The typed name is a, one backslash, b. The message doubles the backslash inside the quoted
  // name but prints the candidate paths unescaped, unlike the not-found message, which repeats the
  // typed text as it is.
  auto resolved = resolve_symbol_qname(store, 1, "a\\b");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().display(), "ambiguous symbol \"a\\\\b\"; matches: p.a\\b | q.a\\b");
}

TEST_F(QnameTest, AStoreFailureIsTheStoreKind) {
  store::Store store = open_store();
  // With the table gone the lookup query itself fails, which must not be reported as a symbol that
  // was not found.
  exec(store, "DROP TABLE symbols");
  auto resolved = resolve_symbol_qname(store, 1, "Flush");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_TRUE(resolved.error().is<CommandError::Store>());
}

}  // namespace
}  // namespace tavro::cli::testing
