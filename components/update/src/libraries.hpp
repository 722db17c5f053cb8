#pragma once
// libcurl and libarchive, loaded by their shared-object names the first time
// an update step needs them. Linked directly they and their dependencies were
// 26 of the program's 53 shared libraries and about half of every command's
// start, while only the release check, the download and the unpacking use them.

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>

#include <string>

#include "tavro/base/expected.hpp"

namespace tavro::update {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
};

struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_support_format_zip) read_support_format_zip;
  decltype(&::archive_read_open_filename) read_open_filename;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_symlink) entry_symlink;
  decltype(&::archive_entry_hardlink) entry_hardlink;
};

// Why a library could not be loaded: "cannot load libcurl.so.4: ...". The
// step that needed it tells the user in its own kind of error.
struct LibraryError {
  std::string text;
  std::string display() const { return text; }
};

// The library, loaded once for the process and never unloaded, or why it could
// not be loaded. Later calls give the same answer.
Expected<const CurlLibrary*, LibraryError> curl_library();
Expected<const ArchiveLibrary*, LibraryError> archive_library();

}  // namespace tavro::update
