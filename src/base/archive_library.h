// libarchive, opened on first use rather than linked (see native_library.h):
// with its compression and XML libraries it is a dozen shared objects that
// a run without archives or zipped documents never needs. Shared by the
// archive expansion and the zipped-document readers. Include this instead
// of <archive.h>: after it, every call of the listed entry points goes
// through the table.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

#include "base/native_library.h"

// clang-format off
#define CORVEL_ARCHIVE_ENTRIES(X) \
    X(archive_entry_filetype) \
    X(archive_entry_hardlink) \
    X(archive_entry_is_encrypted) \
    X(archive_entry_pathname) \
    X(archive_entry_pathname_utf8) \
    X(archive_entry_symlink) \
    X(archive_error_string) \
    X(archive_filter_count) \
    X(archive_read_data) \
    X(archive_read_data_skip) \
    X(archive_read_free) \
    X(archive_read_new) \
    X(archive_read_next_header) \
    X(archive_read_open1) \
    X(archive_read_open_fd) \
    X(archive_read_set_callback_data) \
    X(archive_read_set_read_callback) \
    X(archive_read_set_seek_callback) \
    X(archive_read_set_skip_callback) \
    X(archive_read_support_filter_bzip2) \
    X(archive_read_support_filter_gzip) \
    X(archive_read_support_filter_xz) \
    X(archive_read_support_format_7zip) \
    X(archive_read_support_format_raw) \
    X(archive_read_support_format_tar) \
    X(archive_read_support_format_zip_seekable) \
    X(archive_set_error)
// clang-format on

namespace corvel {

struct ArchiveApi {
    CORVEL_ARCHIVE_ENTRIES(CORVEL_NATIVE_MEMBER)
};

// The table, filled on the first call (any thread).
const NativeTable<ArchiveApi>& archive_library();

// Opens the library before threads use it: "" when ready, else why it is
// unusable (the text every archive or zipped document then fails with).
inline std::string prepare_archive_library() { return archive_library().error; }

}  // namespace corvel

#define archive_entry_filetype (::corvel::archive_library().api.archive_entry_filetype_)
#define archive_entry_hardlink (::corvel::archive_library().api.archive_entry_hardlink_)
#define archive_entry_is_encrypted (::corvel::archive_library().api.archive_entry_is_encrypted_)
#define archive_entry_pathname (::corvel::archive_library().api.archive_entry_pathname_)
#define archive_entry_pathname_utf8 (::corvel::archive_library().api.archive_entry_pathname_utf8_)
#define archive_entry_symlink (::corvel::archive_library().api.archive_entry_symlink_)
#define archive_error_string (::corvel::archive_library().api.archive_error_string_)
#define archive_filter_count (::corvel::archive_library().api.archive_filter_count_)
#define archive_read_data (::corvel::archive_library().api.archive_read_data_)
#define archive_read_data_skip (::corvel::archive_library().api.archive_read_data_skip_)
#define archive_read_free (::corvel::archive_library().api.archive_read_free_)
#define archive_read_new (::corvel::archive_library().api.archive_read_new_)
#define archive_read_next_header (::corvel::archive_library().api.archive_read_next_header_)
#define archive_read_open1 (::corvel::archive_library().api.archive_read_open1_)
#define archive_read_open_fd (::corvel::archive_library().api.archive_read_open_fd_)
#define archive_read_set_callback_data \
    (::corvel::archive_library().api.archive_read_set_callback_data_)
#define archive_read_set_read_callback \
    (::corvel::archive_library().api.archive_read_set_read_callback_)
#define archive_read_set_seek_callback \
    (::corvel::archive_library().api.archive_read_set_seek_callback_)
#define archive_read_set_skip_callback \
    (::corvel::archive_library().api.archive_read_set_skip_callback_)
#define archive_read_support_filter_bzip2 \
    (::corvel::archive_library().api.archive_read_support_filter_bzip2_)
#define archive_read_support_filter_gzip \
    (::corvel::archive_library().api.archive_read_support_filter_gzip_)
#define archive_read_support_filter_xz \
    (::corvel::archive_library().api.archive_read_support_filter_xz_)
#define archive_read_support_format_7zip \
    (::corvel::archive_library().api.archive_read_support_format_7zip_)
#define archive_read_support_format_raw \
    (::corvel::archive_library().api.archive_read_support_format_raw_)
#define archive_read_support_format_tar \
    (::corvel::archive_library().api.archive_read_support_format_tar_)
#define archive_read_support_format_zip_seekable \
    (::corvel::archive_library().api.archive_read_support_format_zip_seekable_)
#define archive_set_error (::corvel::archive_library().api.archive_set_error_)
