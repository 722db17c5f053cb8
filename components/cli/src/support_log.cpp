/*
 * Keeps the program's support log. An event that passes the filter is formatted on the calling
 * thread, queued, and appended by a writer thread to a file named for the event's UTC day. Events
 * are dropped before init has succeeded and after shutdown_log. One mutex guards the shared
 * logger, filter and writer, but is released before an event is formatted or queued. The shared
 * state is never destroyed, so shutdown_log has to run before exit for the queued lines to be
 * written.
 */
#include "tavro/cli/support_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "tavro/base/platform.hpp"
#include "tavro/cli/envelope.hpp"

namespace tavro::cli {
namespace {

// Bounds the lines still waiting; a batch the writer has already taken does not count.
constexpr std::size_t kQueueLines = 128000;

// Ignores case. No value means the word is not a level, which lets apply_directive try it as a
// target.
std::optional<LogLevel> parse_level(std::string_view text) {
  std::string lower(text);
  // Through unsigned char, since std::tolower is undefined for negative values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  if (lower == "off") return LogLevel::Off;
  return std::nullopt;
}

// An empty target is refused, so "=info" does not become a directive that matches everything.
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// One directive into the filter; false when it does not parse.
bool apply_directive(LogFilter& filter, std::string_view directive) {
  const auto eq = directive.find('=');
  if (eq == std::string_view::npos) {
    // Levels are tried before targets, so "debug" sets the default level and cannot name a target.
    // If several bare levels are given, the last one stays.
    if (auto level = parse_level(directive)) {
      filter.default_level = *level;
      return true;
    }
    // A bare target admits everything of it.
    if (!valid_target(directive)) return false;
    filter.directives.emplace_back(std::string(directive), LogLevel::Trace);
    return true;
  }
  const std::string_view target = directive.substr(0, eq);
  // Split at the first '=': "a=b=info" asks for the level "b=info" and fails.
  const auto level = parse_level(directive.substr(eq + 1));
  if (!level || !valid_target(target)) return false;
  filter.directives.emplace_back(std::string(target), *level);
  return true;
}

// Splits at commas, trims spaces and drops empty parts: "info, ,a=debug," gives "info" and
// "a=debug". The views point into `text`, which must outlive them.
std::vector<std::string_view> split_directives(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto end = comma == std::string_view::npos ? text.size() : comma;
    std::string_view part = text.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (!part.empty()) parts.push_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return parts;
}

// Padded to five characters, so that what follows the level starts in the same column.
const char* level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return " INFO";
    case LogLevel::Warn: return " WARN";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Off: break;
  }
  return "  OFF";
}


std::string thread_label() {
  const auto tid = static_cast<long>(::syscall(SYS_gettid));
  std::string name;
  // On Linux the first thread's id equals the process id. Its own name would be the program's, so
  // it is labelled "main".
  if (tid == static_cast<long>(::getpid())) {
    name = "main";
  } else {
    char buffer[32] = {};
    if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) == 0) name = buffer;
  }
  std::string label;
  if (!name.empty()) label = name + " ";
  label += "ThreadId(" + std::to_string(tid) + ")";
  return label;
}

// One formatted line waiting for the writer thread, with the UTC date of its
// event (which names the day's file).
struct PendingLine {
  std::string date;
  std::string text;
};

// The non-blocking file writer: a bounded queue drained by one thread that
// appends each line to "{dir}/{prefix}.{UTC date}". Callers never wait on
// the file; when the queue is full, new lines are dropped. (spdlog's own
// thread pool allocates its whole queue up front, about 50 MB and tens of
// milliseconds per run at this bound, and drops the oldest lines instead.)
class FileWriter {
 public:
  FileWriter(std::filesystem::path dir, std::string prefix)
      : dir_(std::move(dir)), prefix_(std::move(prefix)), thread_([this] { run(); }) {}
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // The thread must be joined before its std::thread member is destroyed, or the program would be
  // terminated.
  ~FileWriter() { stop(); }

  void push(PendingLine line) {
    {
      std::lock_guard lock(mutex_);
      // Refusing lines once stopping has begun lets the writer reach an empty queue and end.
      if (stopping_ || queue_.size() >= kQueueLines) return;
      queue_.push_back(std::move(line));
    }
    // Notified after the lock is released, so the woken writer does not run straight into a held
    // mutex.
    ready_.notify_one();
  }

  // Writes everything queued so far, then ends the thread.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      // A repeated call, such as the destructor's after shutdown_log, has nothing left to do.
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
    // Only after the join: until then the writer thread may still be using the file.
    close_file();
  }

 private:
  void run() {
    ::pthread_setname_np(::pthread_self(), "tavro-log");
    std::deque<PendingLine> batch;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // The condition is checked under the lock, so a line pushed before the wait began is not
        // missed and a spurious wake-up does no harm.
        ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and nothing is left
        // Takes the whole queue in one step and leaves the empty batch in its place. The slow file
        // writes then run without the lock, and callers can keep pushing.
        batch.swap(queue_);
      }
      for (const PendingLine& line : batch) write_line(line);
      batch.clear();
    }
  }

  void write_line(const PendingLine& line) {
    // A new date closes the old file and opens the next. date_ is set whether or not the open
    // works, so after a failure that day's lines are dropped without another try.
    if (line.date != date_) {
      close_file();
      date_ = line.date;
      const auto path = dir_ / (prefix_ + "." + date_);
      // O_APPEND puts each write at the file's current end, so several processes can add to the
      // same day's file. A new file is readable by its owner only.
      file_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }
    if (file_ < 0) return;
    const char* data = line.text.data();
    std::size_t left = line.text.size();
    while (left > 0) {
      // A write may take only part of the line; the loop sends the rest, and retries when a signal
      // interrupts it.
      const ssize_t n = ::write(file_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // write errors never reach the program
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  void close_file() {
    if (file_ >= 0) ::close(file_);
    // Marks the file as closed, so a second call does not close a descriptor number that has since
    // been reused.
    file_ = -1;
  }

  std::filesystem::path dir_;
  std::string prefix_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PendingLine> queue_;
  bool stopping_ = false;
  std::string date_;  // writer thread only
  int file_ = -1;     // writer thread only
  std::thread thread_;  // declared last: starts once the rest is ready
};

// Formats each event on the logging thread and hands it to the writer.
class QueueSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit QueueSink(std::shared_ptr<FileWriter> writer) : writer_(std::move(writer)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The day comes from the event's own time, so a line logged just before midnight UTC goes to
    // that day's file even if it is written later.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // Room for three ints of up to 11 characters, two dashes and the terminator: 36 bytes.
    char date[40];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    writer_->push(PendingLine{date, std::string(line.data(), line.size())});
  }
  // Nothing to do: the writer thread drains the queue by itself, and a flush does not wait for it.
  void flush_() override {}

 private:
  std::shared_ptr<FileWriter> writer_;
};

LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LogLevel::Trace;
    case spdlog::level::debug: return LogLevel::Debug;
    case spdlog::level::info: return LogLevel::Info;
    case spdlog::level::warn: return LogLevel::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return LogLevel::Error;
    default: break;
  }
  return LogLevel::Off;
}

// Library code that logs through spdlog's default logger lands in the support
// log under the logger's name as its target, never on the console.
class ForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The support log's filter applies here too. log_event writes to the private logger, not the
    // default one, so a message cannot come back to this sink.
    log_event(from_spdlog(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
              std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// `mutex` guards the other three. They are set by init; shutdown_log clears the writer and logger,
// while a log_event in progress may still hold its own reference to the logger.
struct LogState {
  std::mutex mutex;
  LogFilter filter;
  std::shared_ptr<FileWriter> writer;
  std::shared_ptr<spdlog::logger> logger;
};

LogState& state() {
  static LogState* s = new LogState();  // never destroyed: logging may happen during exit
  return *s;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Off: break;
  }
  return spdlog::level::off;
}

}  // namespace

// The longest matching prefix decides, and the later directive wins a tie; with no match the
// default level applies. With "tavro=warn,tavro_cli=debug", Info passes for "tavro_cli" but not
// for "tavro_db". Prefixes are plain text, so "tavro" matches both.
bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  if (level == LogLevel::Off) return false;
  std::size_t best = 0;
  bool matched = false;
  LogLevel limit = default_level;
  for (const auto& [prefix, directive_level] : directives) {
    if (target.substr(0, prefix.size()) == prefix && (!matched || prefix.size() >= best)) {
      best = prefix.size();
      matched = true;
      limit = directive_level;
    }
  }
  // Relies on LogLevel being ordered from Trace up to Error. A limit of Off is tested apart, so it
  // admits nothing.
  return limit != LogLevel::Off && level >= limit;
}

// All or nothing: one bad directive rejects the whole text. An empty text is valid and gives a
// filter with its initial settings.
std::optional<LogFilter> parse_log_filter(std::string_view text) {
  LogFilter filter;
  for (std::string_view directive : split_directives(text)) {
    if (!apply_directive(filter, directive)) return std::nullopt;
  }
  return filter;
}

// Skips the directives that do not parse and keeps the rest, so there is always a filter to use.
LogFilter parse_log_filter_lenient(std::string_view text) {
  LogFilter filter;
  for (std::string_view directive : split_directives(text)) apply_directive(filter, directive);
  return filter;
}

// Milliseconds, a dash and the process id: 1500 and 42 give "1500-42". An unknown time counts as
// 0.
std::string run_id_from(std::optional<std::uint64_t> unix_millis, std::uint32_t pid) {
  return std::to_string(unix_millis.value_or(0)) + "-" + std::to_string(pid);
}

std::string new_run_id() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  std::optional<std::uint64_t> millis;
  if (since_epoch.count() >= 0) {
    millis = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  }
  return run_id_from(millis, static_cast<std::uint32_t>(::getpid()));
}

// TAVRO_HOME comes first, then HOME, then a folder under the current directory.
std::filesystem::path log_dir() {
  if (const auto home = platform::env("TAVRO_HOME"); home.set) return std::filesystem::path(home.value) / "logs";
  if (const auto home = platform::env("HOME"); home.set) {
    return std::filesystem::path(home.value) / ".tavro" / "logs";
  }
  return std::filesystem::path(".") / "tavro-logs";
}

std::string sanitize_error(std::string_view text) {
  // Matching is case-sensitive, so each spelling has its own entry and its own pass over the last
  // result. The replacement contains none of them: "duckdb: DuckDB failed" becomes "storage:
  // storage failed".
  static constexpr std::string_view kPatterns[] = {"DuckDB", "duckdb", "DuckDb", "store_sql"};
  std::string out(text);
  for (std::string_view pattern : kPatterns) {
    std::string next;
    std::size_t pos = 0;
    for (;;) {
      const auto hit = out.find(pattern, pos);
      if (hit == std::string::npos) break;
      next.append(out, pos, hit - pos);
      next += "storage";
      pos = hit + pattern.size();
    }
    next.append(out, pos, std::string::npos);
    out = std::move(next);
  }
  return out;
}

bool init(std::string_view app, std::string_view default_filter, bool announce) {
  LogState& s = state();
  // Done before anything can fail, so library messages stay off the console even when init returns
  // false; without a support log they are dropped.
  auto forward = std::make_shared<spdlog::logger>("tavro_cli", std::make_shared<ForwardSink>());
  forward->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(forward));
  const std::filesystem::path dir = log_dir();
  std::error_code ec;
  const bool created = std::filesystem::create_directories(dir, ec);
  // An existing folder is not an error. The second test catches a path that exists as something
  // else without `ec` being set.
  if (ec || !std::filesystem::is_directory(dir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    std::cerr << "tavro: failed to create log directory " << dir.string() << ": " << ec.message() << "\n";
    return false;
  }
  // The log can hold paths and commands of the user's projects: owner only.
  // A folder that was already there is the user's, and keeps its mode.
  if (created) ::chmod(dir.c_str(), 0700);

  {
  std::lock_guard lock(s.mutex);
  // Only one log per process: a second init reports this and leaves the first one running.
  if (s.logger) {
    std::cerr << "tavro: failed to initialize file logging: a global default logger has already been set\n";
    return false;
  }
  s.writer = std::make_shared<FileWriter>(dir, std::string(app) + ".log");
  auto sink = std::make_shared<QueueSink>(s.writer);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v",
                                                                  spdlog::pattern_time_type::utc));
  s.logger = std::make_shared<spdlog::logger>("tavro", std::move(sink));
  // The logger lets everything through, because LogFilter has already decided in log_event.
  s.logger->set_level(spdlog::level::trace);

  const auto from_env = platform::env(kLogFilterEnv);
  std::optional<LogFilter> filter;
  // One bad directive in the environment's filter discards all of it, and the default filter is
  // used instead.
  if (from_env.set) filter = parse_log_filter(from_env.value);
  s.filter = filter ? *filter : parse_log_filter_lenient(default_filter);
  }
  // Outside the locked block, because log_event takes the same mutex and would deadlock.
  if (announce) {
    log_event(LogLevel::Info, "tavro_cli", "support logging initialized",
              {{"process", app}, {"log_dir", dir.string()}, {"pid", static_cast<std::int64_t>(::getpid())}});
  }
  return true;
}

void shutdown_log() {
  LogState& s = state();
  std::shared_ptr<FileWriter> writer;
  {
    // The writer is taken out under the lock but stopped after it, so other threads do not wait on
    // the state while the file is written. One that copied the logger earlier may still push; a
    // stopped writer drops its line.
    std::lock_guard lock(s.mutex);
    s.logger.reset();
    writer = std::move(s.writer);
  }
  // Everything logged before this point reaches the file.
  if (writer) writer->stop();
}

bool log_enabled(std::string_view target, LogLevel level) {
  LogState& s = state();
  std::lock_guard lock(s.mutex);
  return s.logger && s.filter.enabled(target, level);
}

// Builds all of the line but the time, which the sink's pattern adds. An Info event "done" from
// the main thread with json=true and n=3 gives " INFO main ThreadId(7) tavro_cli: done json=true
// n=3".
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            std::initializer_list<LogField> fields) {
  std::string line = level_text(level);
  line += ' ';
  line += thread_label();
  line += ' ';
  line += target;
  line += ": ";
  line += message;
  for (const LogField& field : fields) {
    line += ' ';
    line += field.name;
    line += '=';
    std::visit(
        [&line](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, std::string>) {
            line += debug_quoted(value);
          } else if constexpr (std::is_same_v<T, bool>) {
            line += value ? "true" : "false";
          } else {
            line += std::to_string(value);
          }
        },
        field.value);
  }
  return line;
}

void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  LogState& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(s.mutex);
    // Filtered before formatting, so a refused event costs only the lock and the lookup.
    if (!s.logger || !s.filter.enabled(target, level)) return;
    // The copy keeps the logger alive if shutdown_log resets the shared one meanwhile.
    logger = s.logger;
  }
  // The line is passed as an argument, not as the format string, so braces in a message or path
  // are printed as they are.
  logger->log(to_spdlog(level), "{}", format_log_line(level, target, message, fields));
}

}  // namespace tavro::cli
