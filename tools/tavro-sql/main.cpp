// tavro-sql: opens the store exactly as tavro does and runs SQL on it.
// Internal tool for tests and debugging; the encrypted file cannot be read
// any other way.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavro/base/platform.hpp"
#include "tavro/store/db.hpp"

namespace {

// Reads the whole command line first, so a bad option ends the program before the store is opened.
// The statements then run in order in one session, and each result row goes straight to print_row.
// The first failure ends the run with exit code 1, without the hold.
constexpr std::string_view kUsage =
    "usage: tavro-sql [--hold N] [SQL...]\n"
    "\n"
    "Opens the tavro store the way tavro does (TAVRO_HOME, TAVRO_DB_KEY) and runs\n"
    "each SQL argument as one statement, in order. Result rows are printed one per\n"
    "line, values separated by a tab; NULL prints as NULL. Values are printed as\n"
    "they are, without escaping tabs or line breaks. Statements that only change\n"
    "rows (INSERT, UPDATE, DELETE without RETURNING) print nothing.\n"
    "\n"
    "  --hold N   after the statements ran and their rows were printed, keep the\n"
    "             store open for N more seconds (other openers see it busy)\n"
    "  --help     show this text\n"
    "\n"
    "On failure prints \"tavro-sql: <error>\" on stderr and exits 1.\n";

// Returns the exit code so that main can report and leave in one statement.
int fail(const std::string& message) {
  std::cerr << "tavro-sql: " << message << '\n';
  return 1;
}

// Takes digits only, so signs and spaces are refused. Nine digits give at most 999999999, which
// fits a 32-bit long, so the sum cannot overflow. "45" becomes 4, then 4 * 10 + 5 = 45.
bool parse_seconds(std::string_view text, long& seconds) {
  if (text.empty() || text.size() > 9) return false;
  seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    seconds = seconds * 10 + (c - '0');
  }
  return true;
}

void print_row(const tavro::store::Cells& cells) {
  std::string line;
  for (std::size_t column = 0; column < cells.size(); ++column) {
    if (column > 0) line += '\t';
    line += cells.display(column);  // "NULL" for a null
  }
  line += '\n';
  std::cout << line;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard stream must not lend its number to the store file.
  tavro::platform::reserve_standard_descriptors();
  long hold_seconds = 0;
  std::vector<std::string> statements;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!options_done && (arg == "--help" || arg == "-h")) {
      std::cout << kUsage;
      return 0;
    }
    // Only the first -- is dropped; what follows is SQL, even --help or a second --.
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "--hold" || arg.substr(0, 7) == "--hold=")) {
      std::string_view value;
      if (arg == "--hold") {
        if (i + 1 >= argc) return fail("--hold needs a number of seconds");
        // Steps over the number so that the loop does not take it for a statement.
        value = argv[++i];
      } else {
        // "--hold=" leaves an empty value, which parse_seconds refuses.
        value = arg.substr(7);
      }
      if (!parse_seconds(value, hold_seconds)) {
        return fail("--hold needs a whole number of seconds, got '" + std::string(value) + "'");
      }
    } else {
      statements.emplace_back(arg);
    }
  }

  auto store = tavro::store::Store::open_default();
  if (!store) return fail(store.error().display());

  tavro::store::Session session = store->session();
  for (const auto& sql : statements) {
    // Row counts of INSERT, UPDATE and DELETE are not result rows.
    if (auto ran = session.each_script_row(sql, print_row); !ran) return fail(ran.error().detail());
  }
  // Without the flush, a reader on a pipe might not see the rows until the hold is over.
  std::cout.flush();

  // The store and session are still in scope here, which keeps them open during the sleep.
  if (hold_seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(hold_seconds));
  return 0;
}
