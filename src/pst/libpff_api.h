// libpff, opened on first use rather than linked (see native_library.h): a
// run without mailboxes never loads it. Include this instead of <libpff.h>:
// after it, every call of the listed entry points goes through the table.
//
// Includes libpff's public header without its optional libbfio part.
// Debian's libpff-dev advertises the libbfio entry points in its features
// header but does not pull in libbfio's headers; we never use them, so the
// switch is turned off before the main header looks at it.
#pragma once

#include <libpff/features.h>
#undef LIBPFF_HAVE_BFIO
#include <libpff.h>

#include <string>

#include "base/native_library.h"

// clang-format off
#define CORVEL_PFF_ENTRIES(X) \
    X(libpff_attachment_data_read_buffer) \
    X(libpff_attachment_data_seek_offset) \
    X(libpff_attachment_get_data_size) \
    X(libpff_attachment_get_item) \
    X(libpff_attachment_get_type) \
    X(libpff_error_free) \
    X(libpff_file_close) \
    X(libpff_file_free) \
    X(libpff_file_get_root_folder) \
    X(libpff_file_initialize) \
    X(libpff_file_open) \
    X(libpff_folder_get_number_of_sub_folders) \
    X(libpff_folder_get_number_of_sub_messages) \
    X(libpff_folder_get_sub_folder) \
    X(libpff_folder_get_sub_message) \
    X(libpff_folder_get_utf8_name) \
    X(libpff_folder_get_utf8_name_size) \
    X(libpff_item_free) \
    X(libpff_item_get_entry_value_32bit) \
    X(libpff_item_get_entry_value_filetime) \
    X(libpff_item_get_entry_value_utf8_string) \
    X(libpff_item_get_entry_value_utf8_string_size) \
    X(libpff_item_get_identifier) \
    X(libpff_item_get_number_of_record_sets) \
    X(libpff_item_get_record_set_by_index) \
    X(libpff_item_get_sub_item_by_identifier) \
    X(libpff_item_get_type) \
    X(libpff_message_get_attachment) \
    X(libpff_message_get_client_submit_time) \
    X(libpff_message_get_entry_value_utf8_string) \
    X(libpff_message_get_entry_value_utf8_string_size) \
    X(libpff_message_get_html_body) \
    X(libpff_message_get_html_body_size) \
    X(libpff_message_get_number_of_attachments) \
    X(libpff_message_get_plain_text_body) \
    X(libpff_message_get_plain_text_body_size) \
    X(libpff_message_get_recipients) \
    X(libpff_message_get_rtf_body) \
    X(libpff_message_get_rtf_body_size) \
    X(libpff_multi_value_free) \
    X(libpff_multi_value_get_number_of_values) \
    X(libpff_multi_value_get_value_utf8_string) \
    X(libpff_multi_value_get_value_utf8_string_size) \
    X(libpff_record_entry_free) \
    X(libpff_record_entry_get_data_as_utf8_string) \
    X(libpff_record_entry_get_data_as_utf8_string_size) \
    X(libpff_record_entry_get_multi_value) \
    X(libpff_record_entry_get_value_type) \
    X(libpff_record_set_free) \
    X(libpff_record_set_get_entry_by_utf8_name)
// clang-format on

namespace corvel {

// The entry getters of a record set are marked deprecated in libpff's
// header but are the only way to read entries of a given set by type.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct PffApi {
    // Each X(name) in the list becomes one member here, which the defines below reach as name_. A
    // new entry point needs its name in CORVEL_PFF_ENTRIES and a matching define below. Without
    // the define, calls to it would name libpff's own symbol instead of the table.
    CORVEL_PFF_ENTRIES(CORVEL_NATIVE_MEMBER)
};
#pragma GCC diagnostic pop

// The table, filled on the first call (any thread).
const NativeTable<PffApi>& pff_library();

// Opens the library before threads use it: "" when ready, else why it is
// unusable (the text every mailbox then fails with).
inline std::string prepare_pff_library() { return pff_library().error; }

}  // namespace corvel

// Each libpff name becomes an expression that fetches the loaded pointer from pff_library(). The
// parentheses make libpff_x(args) still parse as a call through that pointer. The defines come
// after libpff.h, so its own declarations of these names are read unchanged. Code that includes
// this header and calls libpff as usual reaches the table without edits.
#define libpff_attachment_data_read_buffer \
    (::corvel::pff_library().api.libpff_attachment_data_read_buffer_)
// attachment_data rewinds with this seek before its read loop, so a stream left part-read by an
// earlier call is read again from the start.
#define libpff_attachment_data_seek_offset \
    (::corvel::pff_library().api.libpff_attachment_data_seek_offset_)
#define libpff_attachment_get_data_size \
    (::corvel::pff_library().api.libpff_attachment_get_data_size_)
// These two serve attached_item and attachment_type in pff_handle.cpp. The item handed back is
// wrapped in an Item there, like every other item these calls produce.
#define libpff_attachment_get_item (::corvel::pff_library().api.libpff_attachment_get_item_)
#define libpff_attachment_get_type (::corvel::pff_library().api.libpff_attachment_get_type_)
// Errors filled in by the loaded library are released through the same table, so the library that
// made them also frees them.
#define libpff_error_free (::corvel::pff_library().api.libpff_error_free_)
// File's destructor calls close only after a successful open. It calls free whenever initialize
// produced a handle.
#define libpff_file_close (::corvel::pff_library().api.libpff_file_close_)
#define libpff_file_free (::corvel::pff_library().api.libpff_file_free_)
#define libpff_file_get_root_folder (::corvel::pff_library().api.libpff_file_get_root_folder_)
#define libpff_file_initialize (::corvel::pff_library().api.libpff_file_initialize_)
// File::open runs initialize, open and get_root_folder in that order. It makes each call only
// after the one before it returned 1.
#define libpff_file_open (::corvel::pff_library().api.libpff_file_open_)
// These counts bound the indices that the mailbox walk passes to sub_folder and sub_message. A
// failed count reads as 0 there, so no index is tried.
#define libpff_folder_get_number_of_sub_folders \
    (::corvel::pff_library().api.libpff_folder_get_number_of_sub_folders_)
#define libpff_folder_get_number_of_sub_messages \
    (::corvel::pff_library().api.libpff_folder_get_number_of_sub_messages_)
#define libpff_folder_get_sub_folder (::corvel::pff_library().api.libpff_folder_get_sub_folder_)
#define libpff_folder_get_sub_message (::corvel::pff_library().api.libpff_folder_get_sub_message_)
// Folder names take two calls, the size first and then the bytes into a buffer of that size.
// folder_name passes both to read_short_string.
#define libpff_folder_get_utf8_name (::corvel::pff_library().api.libpff_folder_get_utf8_name_)
#define libpff_folder_get_utf8_name_size \
    (::corvel::pff_library().api.libpff_folder_get_utf8_name_size_)
// Besides the Item wrapper, File::open and File::root_folder call this directly to release a root
// folder handed back by a call that did not return 1.
#define libpff_item_free (::corvel::pff_library().api.libpff_item_free_)
#define libpff_item_get_entry_value_32bit \
    (::corvel::pff_library().api.libpff_item_get_entry_value_32bit_)
// item_filetime and client_submit_time treat a 64-bit value of 0 as absent, the same as a failed
// call.
#define libpff_item_get_entry_value_filetime \
    (::corvel::pff_library().api.libpff_item_get_entry_value_filetime_)
#define libpff_item_get_entry_value_utf8_string \
    (::corvel::pff_library().api.libpff_item_get_entry_value_utf8_string_)
#define libpff_item_get_entry_value_utf8_string_size \
    (::corvel::pff_library().api.libpff_item_get_entry_value_utf8_string_size_)
#define libpff_item_get_identifier (::corvel::pff_library().api.libpff_item_get_identifier_)
// values_readable and record_set_count both go through this. values_readable keeps only whether
// the call succeeded.
#define libpff_item_get_number_of_record_sets \
    (::corvel::pff_library().api.libpff_item_get_number_of_record_sets_)
#define libpff_item_get_record_set_by_index \
    (::corvel::pff_library().api.libpff_item_get_record_set_by_index_)
#define libpff_item_get_sub_item_by_identifier \
    (::corvel::pff_library().api.libpff_item_get_sub_item_by_identifier_)
// item_type widens the 8-bit type this fills in to int and returns 0 on failure.
#define libpff_item_get_type (::corvel::pff_library().api.libpff_item_get_type_)
#define libpff_message_get_attachment (::corvel::pff_library().api.libpff_message_get_attachment_)
#define libpff_message_get_client_submit_time \
    (::corvel::pff_library().api.libpff_message_get_client_submit_time_)
#define libpff_message_get_entry_value_utf8_string \
    (::corvel::pff_library().api.libpff_message_get_entry_value_utf8_string_)
#define libpff_message_get_entry_value_utf8_string_size \
    (::corvel::pff_library().api.libpff_message_get_entry_value_utf8_string_size_)
// The body getters come in pairs, a size call and then a read into a buffer of that size. rtf_body
// checks the size against the caller's limit before it allocates the buffer.
#define libpff_message_get_html_body (::corvel::pff_library().api.libpff_message_get_html_body_)
#define libpff_message_get_html_body_size \
    (::corvel::pff_library().api.libpff_message_get_html_body_size_)
#define libpff_message_get_number_of_attachments \
    (::corvel::pff_library().api.libpff_message_get_number_of_attachments_)
#define libpff_message_get_plain_text_body \
    (::corvel::pff_library().api.libpff_message_get_plain_text_body_)
#define libpff_message_get_plain_text_body_size \
    (::corvel::pff_library().api.libpff_message_get_plain_text_body_size_)
// The recipients come back as an item of their own, which recipients() wraps like any other.
#define libpff_message_get_recipients (::corvel::pff_library().api.libpff_message_get_recipients_)
#define libpff_message_get_rtf_body (::corvel::pff_library().api.libpff_message_get_rtf_body_)
#define libpff_message_get_rtf_body_size \
    (::corvel::pff_library().api.libpff_message_get_rtf_body_size_)
// named_strings uses these for the multi-valued entry types. It reads at most 1024 values and
// frees the multi value on every return path.
#define libpff_multi_value_free (::corvel::pff_library().api.libpff_multi_value_free_)
#define libpff_multi_value_get_number_of_values \
    (::corvel::pff_library().api.libpff_multi_value_get_number_of_values_)
#define libpff_multi_value_get_value_utf8_string \
    (::corvel::pff_library().api.libpff_multi_value_get_value_utf8_string_)
#define libpff_multi_value_get_value_utf8_string_size \
    (::corvel::pff_library().api.libpff_multi_value_get_value_utf8_string_size_)
// In named_strings these frees run from local destructors, which run in reverse order of
// declaration. The values are freed first, then the entry, then the set.
#define libpff_record_entry_free (::corvel::pff_library().api.libpff_record_entry_free_)
#define libpff_record_entry_get_data_as_utf8_string \
    (::corvel::pff_library().api.libpff_record_entry_get_data_as_utf8_string_)
#define libpff_record_entry_get_data_as_utf8_string_size \
    (::corvel::pff_library().api.libpff_record_entry_get_data_as_utf8_string_size_)
#define libpff_record_entry_get_multi_value \
    (::corvel::pff_library().api.libpff_record_entry_get_multi_value_)
#define libpff_record_entry_get_value_type \
    (::corvel::pff_library().api.libpff_record_entry_get_value_type_)
#define libpff_record_set_free (::corvel::pff_library().api.libpff_record_set_free_)
// The entry name is passed as a pointer with an explicit length. named_strings therefore hands
// over std::string data without needing a terminating NUL.
#define libpff_record_set_get_entry_by_utf8_name \
    (::corvel::pff_library().api.libpff_record_set_get_entry_by_utf8_name_)
