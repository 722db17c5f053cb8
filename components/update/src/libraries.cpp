/*
 * Opens libcurl and libarchive at run time and fills a table of function pointers for each. Both
 * accessors run a Binder once, inside a function-local static, which keeps either the complete
 * table or the first error. Callers get a pointer into that static, so they must not free it, and
 * a failed load is not tried again.
 */
#include "libraries.hpp"

#include <dlfcn.h>

namespace tavro::update {
namespace {

// One library opened for binding; the first failure is kept as the error.
class Binder {
 public:
  // RTLD_NOW resolves the library's undefined functions at once, so a broken dependency shows up
  // here and not in the middle of a download.
  explicit Binder(const char* name) : name_(name), handle_(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) fail();
  }

  template <class Function>
  void bind(Function& function, const char* symbol) {
    // After a failure the remaining binds do nothing. This keeps the first error and keeps a null
    // handle away from dlsym.
    if (!error_.empty()) return;
    void* address = ::dlsym(handle_, symbol);
    if (address == nullptr) {
      fail();
      return;
    }
    function = reinterpret_cast<Function>(address);
  }

  // The bound functions, or the error; a library that lacks a function is closed again.
  template <class Library>
  Expected<Library, LibraryError> finish(const Library& library) {
    // On success the handle stays open on purpose, because the bound pointers lead into the
    // library's code.
    if (error_.empty()) return library;
    if (handle_ != nullptr) ::dlclose(handle_);
    return unexpected(LibraryError{error_});
  }

 private:
  void fail() {
    // dlerror() clears the message it returns, so it is read once, right after the failing call.
    const char* reason = ::dlerror();
    error_ = "cannot load " + std::string(name_) + ": " + (reason != nullptr ? reason : "unknown error");
  }

  const char* name_;
  void* handle_;
  std::string error_;
};

// The result points into `loaded`, which therefore has to outlive the callers; both accessors pass
// a static.
template <class Library>
Expected<const Library*, LibraryError> pointer_to(const Expected<Library, LibraryError>& loaded) {
  if (!loaded) return unexpected(loaded.error());
  return &*loaded;
}

}  // namespace

Expected<const CurlLibrary*, LibraryError> curl_library() {
  static const Expected<CurlLibrary, LibraryError> loaded = [] {
    Binder binder(TAVRO_CURL_LIBRARY);
    CurlLibrary curl{};
    binder.bind(curl.global_init, "curl_global_init");
    binder.bind(curl.easy_init, "curl_easy_init");
    binder.bind(curl.easy_setopt, "curl_easy_setopt");
    binder.bind(curl.easy_getinfo, "curl_easy_getinfo");
    binder.bind(curl.easy_perform, "curl_easy_perform");
    binder.bind(curl.easy_strerror, "curl_easy_strerror");
    binder.bind(curl.easy_cleanup, "curl_easy_cleanup");
    return binder.finish(curl);
  }();
  return pointer_to(loaded);
}

Expected<const ArchiveLibrary*, LibraryError> archive_library() {
  static const Expected<ArchiveLibrary, LibraryError> loaded = [] {
    Binder binder(TAVRO_ARCHIVE_LIBRARY);
    ArchiveLibrary archive{};
    binder.bind(archive.read_new, "archive_read_new");
    binder.bind(archive.read_support_format_zip, "archive_read_support_format_zip");
    binder.bind(archive.read_open_filename, "archive_read_open_filename");
    binder.bind(archive.read_next_header, "archive_read_next_header");
    binder.bind(archive.read_data_block, "archive_read_data_block");
    binder.bind(archive.read_free, "archive_read_free");
    binder.bind(archive.error_string, "archive_error_string");
    binder.bind(archive.entry_pathname, "archive_entry_pathname");
    binder.bind(archive.entry_filetype, "archive_entry_filetype");
    binder.bind(archive.entry_perm, "archive_entry_perm");
    binder.bind(archive.entry_symlink, "archive_entry_symlink");
    binder.bind(archive.entry_hardlink, "archive_entry_hardlink");
    return binder.finish(archive);
  }();
  return pointer_to(loaded);
}

}  // namespace tavro::update
