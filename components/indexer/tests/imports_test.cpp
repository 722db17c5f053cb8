/*
 * Checks which names an import binds in a file, and how Go calls are attributed to the types of
 * the variables they are made on. The import tests parse a string and compare the complete list of
 * bindings, so order and omissions count as well. The Go tests collect symbols with their bodies
 * and look at the qualifiers of the raw calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract_fixture.hpp"
#include "tavro/indexer/imports.hpp"

namespace tavro::indexer::testing {
namespace {

using syntax::SyntaxImport;
using syntax::SyntaxLanguage;

// Uses EXPECT and an early return because the ASSERT macros need a function that returns void. A
// failed parse therefore yields an empty list and an already failed test.
std::vector<SyntaxImport> imports_of(SyntaxLanguage language, const std::string& source) {
  auto parse = syntax::parse_file(language, {}, "unused", source);
  EXPECT_TRUE(parse.has_value());
  if (!parse) return {};
  return syntax::collect_imports(*parse, source);
}

TEST(CollectImports, BindsTheNamesCallSitesUsePerLanguage) {
  struct Case {
    const char* name;
    SyntaxLanguage language;
    std::string source;
    std::vector<SyntaxImport> expected;
  };
  // The expected fields are the local name, the module, the imported name, the kind and whether it
  // is the default export. The blank Go import binds nothing and has no entry, and
  // "example.com/yaml/v3" is bound as yaml because the version part is skipped. With "connection
  // as conn", the local name is conn and the imported name stays connection.
  const Case cases[] = {
      {"go single, grouped, alias, dot, blank and major version", SyntaxLanguage::Go,
       "package p\nimport \"fmt\"\nimport (\n\tu \"net/url\"\n\t. \"strings\"\n\t_ \"embed\"\n"
       "\t\"example.com/yaml/v3\"\n)\nfunc f() { fmt.Println(u.Parse(\"x\")) }\n",
       {{"fmt", "fmt", "", "module", false},
        {"u", "net/url", "", "module", false},
        {".", "strings", "", "dot", false},
        {"yaml", "example.com/yaml/v3", "", "module", false}}},
      {"python plain, aliased, from, relative, and inside a function", SyntaxLanguage::Python,
       "import os.path\nimport numpy as np\nfrom django.db import models, connection as conn\n"
       "from . import views\ndef f():\n    from ..core import signals\n",
       {{"os.path", "os.path", "", "module", false},
        {"np", "numpy", "", "module", false},
        {"models", "django.db", "models", "from", false},
        {"conn", "django.db", "connection", "from", false},
        {"views", ".", "views", "from", false},
        {"signals", "..core", "signals", "from", false}}},
      {"typescript namespace, named and default", SyntaxLanguage::TypeScript,
       "import * as util from './util';\nimport { a, b as c } from \"../lib\";\nimport React from 'react';\n",
       {{"util", "./util", "", "namespace", false},
        {"a", "../lib", "a", "named", false},
        {"c", "../lib", "b", "named", false},
        {"React", "react", "default", "default", true}}},
      {"rust use paths are not bindings", SyntaxLanguage::Rust, "use std::io;\nfn f() { io::stdin(); }\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(imports_of(c.language, c.source), c.expected) << c.name;
}

TEST(GoReceiverCalls, AreRecordedUnderTheReceiverTypeNotTheVariable) {
  const auto symbols = collect(SyntaxLanguage::Go,
                               "package p\nfunc (c *Client) send() { c.close(); other.close(); close(c) }\n"
                               "func (Client) bare() { Client.close(nil) }\n");
  ASSERT_EQ(symbols.size(), 2U);
  ASSERT_TRUE(symbols[0].body.has_value());
  const auto& calls = symbols[0].body->raw_calls;
  ASSERT_EQ(calls.size(), 3U);
  // The receiver is declared as c *Client, so the qualifier c is replaced by the type name without
  // its star. The variable other has no known type and stays as written, and the bare close has an
  // empty qualifier.
  EXPECT_EQ(calls[0].qualifier, "Client");
  EXPECT_EQ(calls[0].raw_text, "c.close");  // the text stays as written
  EXPECT_EQ(calls[1].qualifier, "other");
  EXPECT_EQ(calls[2].qualifier, "");
  ASSERT_TRUE(symbols[1].body.has_value());
  // This method has no receiver name; the call already spells out the type. The at() throws on an
  // empty list instead of reading past its end.
  EXPECT_EQ(symbols[1].body->raw_calls.at(0).qualifier, "Client");
}

TEST(GoTypedVariableCalls, AreRecordedUnderTheVariablesType) {
  const auto symbols = collect(SyntaxLanguage::Go,
                               "package p\nfunc f(r *bufio.Reader, w io.Writer, n []int) {\n"
                               "\tvar mu sync.Mutex\n\tb := &Buffer{}\n\tr.Peek(1); w.Write(nil); mu.Lock(); b.Reset();"
                               " n.x(); other.Call()\n}\n");
  ASSERT_EQ(symbols.size(), 1U);
  ASSERT_TRUE(symbols[0].body.has_value());
  std::vector<std::string> qualifiers;
  for (const auto& call : symbols[0].body->raw_calls) qualifiers.push_back(call.qualifier);
  // Types come from parameters, from var declarations and from a := with a composite literal,
  // where &Buffer{} gives Buffer. The slice n has no named type and other is not declared here, so
  // both keep their variable names.
  EXPECT_EQ(qualifiers, (std::vector<std::string>{"bufio.Reader", "io.Writer", "sync.Mutex", "Buffer", "n", "other"}));
}

}  // namespace
}  // namespace tavro::indexer::testing
