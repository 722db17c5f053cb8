#pragma once
// What differs between operating systems: the machine's stable identifier,
// process liveness, CPU count, work spread over the cores and the clocks.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <system_error>

#include "tavro/base/expected.hpp"

namespace tavro::platform {

// The error of reading the machine identifier: the source's short name and
// the source's own error text.
struct MachineIdError {
  std::string source;
  std::string message;
  std::string display() const { return source + ": " + message; }
};

// The stable identifier of this computer, untrimmed, as its source holds it:
// /etc/machine-id, then /var/lib/dbus/machine-id.
Expected<std::string, MachineIdError> machine_id();

// Result of asking whether a process exists.
enum class ProcessProbe { Alive, NoSuchProcess, Unknown };

// kill(pid, 0): Alive on success or EPERM, NoSuchProcess on ESRCH, Unknown
// for any other error (including a pid outside the platform's range).
ProcessProbe probe_process(std::int64_t pid);

// This process's id.
std::int64_t current_pid();

// CPUs available to this process (its affinity mask), 0 when unknown.
unsigned available_parallelism();

// Calls fn(0) .. fn(count - 1), spread over the available CPUs (at most
// `max_threads` of them when it is not 0) with this thread among them, and
// returns once every call has returned. Calls that no thread could be started
// for run on this thread.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn, unsigned max_threads = 0);

// Runs fn() on a thread of its own; the future gives its result. When no
// thread can be started, fn() runs when the result is asked for.
template <class Fn>
auto beside(Fn fn) -> std::future<decltype(fn())> {
  try {
    return std::async(std::launch::async, fn);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(fn));
  }
}

// Runs fn() on a thread whose stack holds `stack_bytes` and returns once it
// has returned; a throw from fn() is rethrown here. For work whose recursion
// follows its input (parsers over nested text), which must not run out of the
// caller's smaller stack. When no such thread can be started, fn() runs on
// this thread.
void on_stack_of(std::size_t stack_bytes, const std::function<void()>& fn);

// Whole unix seconds and milliseconds from the system clock.
std::int64_t unix_seconds();
std::int64_t unix_millis();

// The value of an environment variable, or nullopt-like empty flag.
struct EnvValue {
  bool set = false;
  std::string value;
};
EnvValue env(const char* name);

// Opens /dev/null, read-only, on each of the descriptors 0, 1 and 2 that is
// closed, so that no file the program opens later takes a standard stream's
// number. Writing to such a stream then fails instead of reaching a file.
void reserve_standard_descriptors();

// The width in columns of the terminal behind a descriptor; 0 when it is no
// terminal or does not say.
unsigned terminal_columns(int fd);

}  // namespace tavro::platform
