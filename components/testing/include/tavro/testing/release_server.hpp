/*
 * Gives a test a release to download: zip_bytes builds an archive, ReleaseServer::put stores it in
 * the served folder, asset_for records its size and digest, and manifest_json wraps such entries
 * into a manifest. The server's constructor returns once the child process has left its port in a
 * file, so base() can supply the URLs, which must be known before the manifest is written. What
 * was requested is read back from a log file shared with the child. The server and the
 * UpdateEnvTest fixture both take their certificate from test_certificate, so the client trusts
 * what the server presents.
 */
#pragma once
// Test support for self-update: a real HTTPS release server on 127.0.0.1
// (update_server.py, started on port 0 and ended by its pid) with a
// certificate made for the test run, manifests, and zip archives built entry
// by entry.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavro/base/sha256.hpp"
#include "tavro/testing/scoped_env.hpp"
#include "tavro/testing/temp_dir.hpp"

// POSIX leaves this declaration to the program; both spawn calls below pass it on, so the children
// inherit this process's environment.
extern char** environ;

namespace tavro::testing {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, not as an error.
inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Returns the exit status, or -1 when the program could not be started or was ended by a signal.
// The strings are copied because the spawn call wants pointers to mutable characters, and the copy
// must outlive that call.
inline int run_quietly(const std::vector<std::string>& argv_texts) {
  std::vector<std::string> copy = argv_texts;
  std::vector<char*> argv;
  for (auto& text : copy) argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // A signal may interrupt the wait before the child has ended, so it is repeated; any other error
  // ends the loop.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A self-signed certificate for 127.0.0.1, made once per test process; its
// file doubles as the only trusted root (TAVRO_UPDATE_CA_FILE).
struct Certificate {
  fs::path cert;
  fs::path key;
};

// The static is initialised once even when threads race for it. If openssl fails, the exception
// leaves it uninitialised and the next call tries again.
inline const Certificate& test_certificate() {
  static const Certificate made = [] {
    // Static so that the folder outlives the lambda; a local TempDir would delete both files on
    // return, while `made` still names them.
    static TempDir dir("update-test");
    Certificate c{dir.path() / "cert.pem", dir.path() / "key.pem"};
    // -nodes leaves the key unencrypted, so no passphrase is needed to load it. The subjectAltName
    // entry matters because clients match an IP address against it rather than against the CN.
    const int rc = run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", c.key.string(), "-out",
                                c.cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                "subjectAltName=IP:127.0.0.1"});
    if (rc != 0) throw std::runtime_error("openssl req failed");
    return c;
  }();
  return made;
}

// Each setting becomes a script argument in the ReleaseServer constructor; a false, zero or empty
// one adds no argument.
struct ServerOptions {
  bool tls = true;
  bool stall = false;
  double delay_seconds = 0;
  std::string truncate{};   // paths ending in this get half their body
  std::string no_length{};  // paths ending in this come without Content-Length
  std::string redirect{};   // "SUFFIX=URL"
};

class ReleaseServer {
 public:
  // Throws when the child cannot be started or has not written its port file within 20 seconds.
  explicit ReleaseServer(ServerOptions options = {}) {
    const fs::path script = fs::path(TAVRO_SOURCE_DIR) / "components/testing/data/update_server.py";
    std::vector<std::string> args{"/usr/bin/python3", script.string(), "--root", root().string(), "--log",
                                  log_path().string(), "--port-file", port_file().string()};
    // The served folder and an empty log exist before the child starts, so requests() gives an
    // empty list until something has been logged.
    fs::create_directories(root());
    write_text(log_path(), "");
    if (options.tls) {
      const Certificate& c = test_certificate();
      args.insert(args.end(), {"--cert", c.cert.string(), "--key", c.key.string()});
    }
    if (options.stall) args.push_back("--stall");
    // std::to_string writes six decimals, so 0.5 is passed as 0.500000.
    if (options.delay_seconds > 0) args.insert(args.end(), {"--delay", std::to_string(options.delay_seconds)});
    if (!options.truncate.empty()) args.insert(args.end(), {"--truncate", options.truncate});
    if (!options.no_length.empty()) args.insert(args.end(), {"--no-length", options.no_length});
    if (!options.redirect.empty()) args.insert(args.end(), {"--redirect", options.redirect});
    scheme_ = options.tls ? "https" : "http";

    std::vector<char*> argv;
    // Pointers are taken only after the last argument is in place: a growing `args` would move its
    // strings and leave earlier pointers dangling.
    for (auto& text : args) argv.push_back(text.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start update_server.py");
    }
    // The steady clock keeps the limit at 20 seconds even if the system time is changed meanwhile.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(port_file())) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("update_server.py did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::stoi(read_text(port_file()));
  }
  // A copy would signal and wait for the same child a second time.
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;
  // Waiting after the signal reaps the child and makes sure it is gone before dir_, destroyed
  // after this body, removes the folder it serves from.
  ~ReleaseServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  std::string base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  fs::path root() const { return dir_.path() / "files"; }
  // The path must be relative, as in "v1/a.zip": joining one with a leading slash would discard
  // root(). Files can be added or replaced while the server runs.
  void put(const std::string& path, std::string_view bytes) const { write_text(root() / path, bytes); }
  // The paths requested so far, in order.
  std::vector<std::string> requests() const { return log_column(0); }
  // The user agent of every request so far, in order.
  std::vector<std::string> user_agents() const { return log_column(1); }

 private:
  fs::path log_path() const { return dir_.path() / "requests.log"; }
  // Splits each line at its first tab: "/a.zip", a tab and "agent/1" give "/a.zip" for column 0
  // and "agent/1" for column 1. A line without a tab is all column 0 and yields an empty column 1,
  // so both lists keep the same length. The log is read anew on each call.
  std::vector<std::string> log_column(std::size_t column) const {
    std::vector<std::string> values;
    std::istringstream in(read_text(log_path()));
    for (std::string line; std::getline(in, line);) {
      const std::size_t tab = line.find('\t');
      values.push_back(column == 0 ? line.substr(0, tab) : (tab == std::string::npos ? "" : line.substr(tab + 1)));
    }
    return values;
  }
  fs::path port_file() const { return dir_.path() / "port"; }

  TempDir dir_{"update-test"};
  pid_t pid_ = 0;
  int port_ = 0;
  std::string scheme_;
};

struct PublishedAsset {
  std::string name;
  std::string url;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  std::string platform = "linux-x86_64";
};

// An asset entry for bytes served at `url`.
inline PublishedAsset asset_for(std::string name, std::string url, std::string_view bytes) {
  // Size and digest come from the same bytes, so the entry matches them; a test that wants a
  // mismatch can change a field afterwards.
  return PublishedAsset{std::move(name), std::move(url), bytes.size(), sha256::hex_digest(bytes), "linux-x86_64"};
}

// The assets start as an explicit array, so an empty list is written as [] and not as null.
inline std::string manifest_json(const std::string& version, const std::vector<PublishedAsset>& assets) {
  nlohmann::json doc = {{"version", version}, {"build", "b1"}, {"channel", "preview"},
                        {"assets", nlohmann::json::array()}, {"notes_md", nullptr}};
  for (const PublishedAsset& a : assets) {
    doc["assets"].push_back({{"name", a.name}, {"url", a.url}, {"size_bytes", a.size_bytes},
                             {"sha256", a.sha256}, {"platform", a.platform}});
  }
  return doc.dump();
}

struct ZipEntry {
  enum class Kind { File, Dir, Symlink };
  std::string name;
  // Not used for a Dir entry.
  std::string content;  // a file's bytes, a link's target
  Kind kind = Kind::File;
  int mode = 0644;
};

// A zip archive of the entries, in order, exactly as named (no cleaning).
inline std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  // The whole archive must fit in these 4 MiB (4 << 20 = 4194304 bytes); `used` receives the
  // number of bytes written.
  std::vector<char> buffer(4 << 20);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  if (archive_write_open_memory(writer, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("cannot start a zip");
  }
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    if (e.kind == ZipEntry::Kind::Dir) {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (e.kind == ZipEntry::Kind::Symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      // The size has to be set before the header is written, since libarchive accepts no more data
      // for the entry than it announces.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    if (archive_write_header(writer, entry) != ARCHIVE_OK) throw std::runtime_error("zip entry " + e.name);
    if (e.kind == ZipEntry::Kind::File) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, so `used` is final only from here on; reading it
  // earlier would cut the archive short.
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(buffer.data(), used);
}

// Every self-update test trusts the test certificate only and has its own
// home folder; the environment is restored afterwards.
class UpdateEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TAVRO_UPDATE_CA_FILE", test_certificate().cert.string());
    env_.set("HOME", (home_.path()).string());
  }

  // Declared before env_ and so destroyed after it: HOME has its old value again before the folder
  // disappears.
  TempDir home_;
  ScopedEnv env_;
};

}  // namespace tavro::testing

// The self-update tests and their users name these update::testing, as they
// did when they lived beside the update library's tests.
namespace tavro::update {
namespace testing = ::tavro::testing;
}  // namespace tavro::update
