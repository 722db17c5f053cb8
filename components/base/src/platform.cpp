/*
 * Wraps the operating system calls the program needs: machine id, process probes, CPU count,
 * threads, clocks, environment and terminal. Failures come back as values where a caller can act
 * on them: an error, Unknown, 0 or an unset EnvValue. The two functions that start threads carry
 * on without them, running the work on the calling thread if a thread cannot be created. Nothing
 * here keeps state between calls, though reserve_standard_descriptors changes the descriptor table
 * of the whole process.
 */
#include "tavro/base/platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace tavro::platform {

namespace {

// The file's bytes, or the error of reading that one source.
Expected<std::string, MachineIdError> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected(MachineIdError{path, std::strerror(errno)});
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

// The first file that opens wins, and its bytes are returned as read, with no trimming of a
// trailing newline. Only when both fail does the error join the two texts with "; ".
Expected<std::string, MachineIdError> machine_id() {
  auto primary = read_file("/etc/machine-id");
  if (primary) return *primary;
  auto fallback = read_file("/var/lib/dbus/machine-id");
  if (fallback) return *fallback;
  return unexpected(MachineIdError{"machine-id", primary.error().display() + "; " + fallback.error().display()});
}

ProcessProbe probe_process(std::int64_t pid) {
  // A pid outside pid_t would be changed by the cast below, and the probe would then ask about
  // another process.
  if (pid < std::numeric_limits<pid_t>::min() || pid > std::numeric_limits<pid_t>::max()) {
    return ProcessProbe::Unknown;
  }
  // Signal 0 delivers nothing; the kernel only checks that the target exists and may be signalled.
  // EPERM therefore still proves a live process, one owned by someone else.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return ProcessProbe::Alive;
  if (errno == ESRCH) return ProcessProbe::NoSuchProcess;
  if (errno == EPERM) return ProcessProbe::Alive;
  return ProcessProbe::Unknown;
}

std::int64_t current_pid() { return static_cast<std::int64_t>(::getpid()); }

// Prefers the CPUs this process may run on over those online, so a process pinned to 2 of 16 gets
// 2. A result of 0 means neither call gave a count; parallel_for raises it to 1.
unsigned available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 0;
}

// Helpers and the caller draw indexes from one shared counter, so each index is handed out once,
// in no fixed finishing order. With count 3 and 8 CPUs, threads is 3: two helpers plus the caller.
// An exception leaving fn on a helper ends the program, so fn must handle its own.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn, unsigned max_threads) {
  std::atomic<std::size_t> next{0};
  const auto drain = [&] {
    for (std::size_t i = next++; i < count; i = next++) fn(i);
  };
  const unsigned cpus = std::max(1U, available_parallelism());
  const std::size_t threads = std::min<std::size_t>(count, max_threads == 0 ? cpus : std::min(cpus, max_threads));
  // Declared after next and drain, so it is destroyed first: the jthread destructors join before
  // the state the helpers refer to goes away.
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // the threads there are, this one included, do the rest
    }
  }
  drain();
}

// Blocks until fn has finished, which is why call may live on this stack. If the thread cannot be
// set up, fn runs on the caller's own stack, without the requested size.
void on_stack_of(std::size_t stack_bytes, const std::function<void()>& fn) {
  struct Call {
    const std::function<void()>* fn;
    std::exception_ptr failure;
  } call{&fn, nullptr};
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return fn();
  pthread_t thread{};
  const bool started =
      ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN)) == 0 &&
      ::pthread_create(&thread, &attr,
                       [](void* arg) -> void* {
                         auto* c = static_cast<Call*>(arg);
                         // An exception must not leave a thread's start routine, so it is stored
                         // here and rethrown in the caller after the join.
                         try {
                           (*c->fn)();
                         } catch (...) {
                           c->failure = std::current_exception();
                         }
                         return nullptr;
                       },
                       &call) == 0;
  ::pthread_attr_destroy(&attr);
  if (!started) return fn();
  ::pthread_join(thread, nullptr);
  if (call.failure) std::rethrow_exception(call.failure);
}

std::int64_t unix_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

EnvValue env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return {};
  return {true, value};
}

unsigned terminal_columns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

void reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    // EBADF alone means the descriptor is closed; an open one is left as it is.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only on purpose: output to a stream that was closed must still fail.
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (opened < 0) return;
    // open returns the lowest free number, so going upwards from 0 normally lands on fd itself.
    // Otherwise dup2 puts it there, and the copy does not inherit close-on-exec.
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    } else {
      // The descriptor is a standard stream now: children inherit it.
      ::fcntl(fd, F_SETFD, 0);
    }
  }
}

}  // namespace tavro::platform
