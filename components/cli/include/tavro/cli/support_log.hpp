#pragma once
// The support log of the command-line tool: a daily file (UTC) in the data
// folder's `logs` subfolder, written by one background thread, with
// structured events (a message and named fields) filtered by target and
// level. Also the run id that ties one invocation's lines together and the
// cleaner that keeps internal engine words out of error texts.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavro::cli {

// The filter environment variable; it replaces the default filter entirely
// when it holds a valid filter.
inline constexpr const char* kLogFilterEnv = "TAVRO_LOG";
inline constexpr std::string_view kDefaultLogFilter =
    "warn,tavro_cli=info,tavro_query=info,tavro_enrich=info,tavro_temporal=info,tavro_embed=warn";

enum class LogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// Directives "level" and "target=level": the longest matching target prefix
// decides; events below its level are dropped.
struct LogFilter {
  LogLevel default_level = LogLevel::Error;
  std::vector<std::pair<std::string, LogLevel>> directives;

  bool enabled(std::string_view target, LogLevel level) const;
};

// Strict: any directive that does not parse makes the whole text invalid.
std::optional<LogFilter> parse_log_filter(std::string_view text);
// Lenient: directives that do not parse are skipped.
LogFilter parse_log_filter_lenient(std::string_view text);

// "{unix millis}-{pid}"; 0 for the millis when the clock is before 1970.
std::string new_run_id();
std::string run_id_from(std::optional<std::uint64_t> unix_millis, std::uint32_t pid);

// $TAVRO_HOME/logs, else $HOME/.tavro/logs, else ./tavro-logs.
std::filesystem::path log_dir();

// Sets up file logging for the process under the name `app` (file prefix
// "{app}.log"), with `default_filter` unless the filter variable holds a valid
// filter; `announce` logs "support logging initialized". Failures are reported
// on stderr and the program runs on without file logging. Returns whether
// file logging is on.
bool init(std::string_view app, std::string_view default_filter = kDefaultLogFilter, bool announce = true);

// Writes every queued line and stops the writer thread; events logged later
// are dropped. Called once on the way out of the process.
void shutdown_log();

// Replaces the database engine's name and "store_sql" by "storage".
std::string sanitize_error(std::string_view text);

// One named field of an event. Texts are written quoted and escaped.
struct LogField {
  using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool>;
  std::string_view name;
  Value value;

  LogField(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  LogField(std::string_view n, const std::string& v) : name(n), value(v) {}
  LogField(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  LogField(std::string_view n, bool v) : name(n), value(v) {}
  LogField(std::string_view n, std::int64_t v) : name(n), value(v) {}
  LogField(std::string_view n, std::uint64_t v) : name(n), value(v) {}
  LogField(std::string_view n, std::int32_t v) : name(n), value(static_cast<std::int64_t>(v)) {}
  LogField(std::string_view n, std::uint32_t v) : name(n), value(static_cast<std::uint64_t>(v)) {}
};

bool log_enabled(std::string_view target, LogLevel level);
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// The line text after the timestamp, as the writer puts it in the file.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            std::initializer_list<LogField> fields);

}  // namespace tavro::cli
