// GMime's entry points as the MIME reader calls them. GMime (with GLib, GIO
// and GPGME behind it) is opened on first use, not linked: see
// native_library.h. Including this header sends every call named below
// through the table, which is filled on first use.
#pragma once

#include <gmime/gmime.h>

#include "base/native_library.h"

namespace corvel {

// The entry points the MIME reader calls.
// clang-format off
#define CORVEL_GMIME_ENTRIES(X) \
    X(g_mime_content_type_is_type) \
    X(g_mime_data_wrapper_get_encoding) \
    X(g_mime_data_wrapper_get_stream) \
    X(g_mime_data_wrapper_write_to_stream) \
    X(g_mime_filter_basic_new) \
    X(g_mime_header_get_raw_value) \
    X(g_mime_header_list_get_header) \
    X(g_mime_init) \
    X(g_mime_message_get_addresses) \
    X(g_mime_message_get_date) \
    X(g_mime_message_get_mime_part) \
    X(g_mime_message_get_subject) \
    X(g_mime_message_part_get_message) \
    X(g_mime_message_part_get_type) \
    X(g_mime_multipart_get_count) \
    X(g_mime_multipart_get_part) \
    X(g_mime_multipart_get_type) \
    X(g_mime_object_get_content_disposition_parameter) \
    X(g_mime_object_get_content_type) \
    X(g_mime_object_get_content_type_parameter) \
    X(g_mime_object_get_header) \
    X(g_mime_object_get_header_list) \
    X(g_mime_object_get_type) \
    X(g_mime_object_write_to_stream) \
    X(g_mime_parser_construct_message) \
    X(g_mime_parser_new_with_stream) \
    X(g_mime_parser_set_format) \
    X(g_mime_part_get_content) \
    X(g_mime_part_get_filename) \
    X(g_mime_part_get_type) \
    X(g_mime_part_is_attachment) \
    X(g_mime_stream_cat_add_source) \
    X(g_mime_stream_cat_get_type) \
    X(g_mime_stream_cat_new) \
    X(g_mime_stream_filter_add) \
    X(g_mime_stream_filter_get_type) \
    X(g_mime_stream_filter_new) \
    X(g_mime_stream_fs_new) \
    X(g_mime_stream_mem_get_byte_array) \
    X(g_mime_stream_mem_get_type) \
    X(g_mime_stream_mem_new) \
    X(g_mime_stream_mem_new_with_buffer) \
    X(g_mime_stream_read) \
    X(g_mime_stream_reset) \
    X(g_mime_stream_substream) \
    X(g_mime_utils_header_decode_date) \
    X(internet_address_get_name) \
    X(internet_address_group_get_members) \
    X(internet_address_group_get_type) \
    X(internet_address_list_get_address) \
    X(internet_address_list_length) \
    X(internet_address_mailbox_get_addr) \
    X(internet_address_mailbox_get_type) \
    X(g_date_time_format) \
    X(g_date_time_unref) \
    X(g_free) \
    X(g_object_unref) \
    X(g_type_check_instance_cast) \
    X(g_type_check_instance_is_a) \
    X(g_time_zone_new_local) \
    X(g_time_zone_unref)
// clang-format on

struct GMimeApi {
    // Expands the entry list with CORVEL_NATIVE_MEMBER, giving one member per entry point; the
    // macros below reach each one as its name with a trailing underscore, for example
    // g_mime_init_.
    CORVEL_GMIME_ENTRIES(CORVEL_NATIVE_MEMBER)
};

// The table, opened on first use; its error says why it could not be.
const NativeTable<GMimeApi>& gmime_library();

}  // namespace corvel

// From here on each call goes through the table; every entry point below
// makes sure it is filled first.
#define g_mime_content_type_is_type (gmime_library().api.g_mime_content_type_is_type_)
// Each macro is object-like and expands to a parenthesised member, so a call such as g_mime_init()
// becomes (gmime_library().api.g_mime_init_)() and its arguments pass through unchanged.
#define g_mime_data_wrapper_get_encoding (gmime_library().api.g_mime_data_wrapper_get_encoding_)
#define g_mime_data_wrapper_get_stream (gmime_library().api.g_mime_data_wrapper_get_stream_)
#define g_mime_data_wrapper_write_to_stream \
    (gmime_library().api.g_mime_data_wrapper_write_to_stream_)
#define g_mime_filter_basic_new (gmime_library().api.g_mime_filter_basic_new_)
#define g_mime_header_get_raw_value (gmime_library().api.g_mime_header_get_raw_value_)
#define g_mime_header_list_get_header (gmime_library().api.g_mime_header_list_get_header_)
// Nothing in these macros checks that the library opened. mime_message.cpp calls
// prepare_mime_library or ensure_gmime first and stops on an error, and any new caller must do the
// same before calling through an entry.
#define g_mime_init (gmime_library().api.g_mime_init_)
#define g_mime_message_get_addresses (gmime_library().api.g_mime_message_get_addresses_)
#define g_mime_message_get_date (gmime_library().api.g_mime_message_get_date_)
#define g_mime_message_get_mime_part (gmime_library().api.g_mime_message_get_mime_part_)
#define g_mime_message_get_subject (gmime_library().api.g_mime_message_get_subject_)
#define g_mime_message_part_get_message (gmime_library().api.g_mime_message_part_get_message_)
// The _get_type entries are here because GMime's GMIME_IS_... and cast macros expand to calls of
// these type functions, which then go through the table as well.
#define g_mime_message_part_get_type (gmime_library().api.g_mime_message_part_get_type_)
#define g_mime_multipart_get_count (gmime_library().api.g_mime_multipart_get_count_)
// walk_parts pushes the parts it gets from here in reverse index order, so its stack pops them in
// document order.
#define g_mime_multipart_get_part (gmime_library().api.g_mime_multipart_get_part_)
#define g_mime_multipart_get_type (gmime_library().api.g_mime_multipart_get_type_)
#define g_mime_object_get_content_disposition_parameter \
    (gmime_library().api.g_mime_object_get_content_disposition_parameter_)
#define g_mime_object_get_content_type (gmime_library().api.g_mime_object_get_content_type_)
#define g_mime_object_get_content_type_parameter \
    (gmime_library().api.g_mime_object_get_content_type_parameter_)
#define g_mime_object_get_header (gmime_library().api.g_mime_object_get_header_)
#define g_mime_object_get_header_list (gmime_library().api.g_mime_object_get_header_list_)
#define g_mime_object_get_type (gmime_library().api.g_mime_object_get_type_)
#define g_mime_object_write_to_stream (gmime_library().api.g_mime_object_write_to_stream_)
#define g_mime_parser_construct_message (gmime_library().api.g_mime_parser_construct_message_)
// The parser entries are used in one fixed order: new_with_stream, then set_format with
// GMIME_FORMAT_MESSAGE, then construct_message, whose null result means no message was found.
#define g_mime_parser_new_with_stream (gmime_library().api.g_mime_parser_new_with_stream_)
#define g_mime_parser_set_format (gmime_library().api.g_mime_parser_set_format_)
#define g_mime_part_get_content (gmime_library().api.g_mime_part_get_content_)
#define g_mime_part_get_filename (gmime_library().api.g_mime_part_get_filename_)
#define g_mime_part_get_type (gmime_library().api.g_mime_part_get_type_)
#define g_mime_part_is_attachment (gmime_library().api.g_mime_part_is_attachment_)
#define g_mime_stream_cat_add_source (gmime_library().api.g_mime_stream_cat_add_source_)
#define g_mime_stream_cat_get_type (gmime_library().api.g_mime_stream_cat_get_type_)
#define g_mime_stream_cat_new (gmime_library().api.g_mime_stream_cat_new_)
#define g_mime_stream_filter_add (gmime_library().api.g_mime_stream_filter_add_)
#define g_mime_stream_filter_get_type (gmime_library().api.g_mime_stream_filter_get_type_)
#define g_mime_stream_filter_new (gmime_library().api.g_mime_stream_filter_new_)
// g_mime_stream_fs_new takes over the descriptor it is given; read_eml_record opens the file
// itself and leaves the closing to the stream's unref.
#define g_mime_stream_fs_new (gmime_library().api.g_mime_stream_fs_new_)
#define g_mime_stream_mem_get_byte_array (gmime_library().api.g_mime_stream_mem_get_byte_array_)
#define g_mime_stream_mem_get_type (gmime_library().api.g_mime_stream_mem_get_type_)
#define g_mime_stream_mem_new (gmime_library().api.g_mime_stream_mem_new_)
#define g_mime_stream_mem_new_with_buffer (gmime_library().api.g_mime_stream_mem_new_with_buffer_)
#define g_mime_stream_read (gmime_library().api.g_mime_stream_read_)
#define g_mime_stream_reset (gmime_library().api.g_mime_stream_reset_)
// without_header_nuls calls this with an end of -1 to take everything from the cleaned header
// block's end onward.
#define g_mime_stream_substream (gmime_library().api.g_mime_stream_substream_)
// rfc3339_from_header_date also calls this, for header dates not already in ISO form, and it too
// checks ensure_gmime first.
#define g_mime_utils_header_decode_date (gmime_library().api.g_mime_utils_header_decode_date_)
// The internet_address_* entries serve collect_addresses, which walks an address list and recurses
// into groups no more than four levels deep.
#define internet_address_get_name (gmime_library().api.internet_address_get_name_)
#define internet_address_group_get_members (gmime_library().api.internet_address_group_get_members_)
#define internet_address_group_get_type (gmime_library().api.internet_address_group_get_type_)
#define internet_address_list_get_address (gmime_library().api.internet_address_list_get_address_)
#define internet_address_list_length (gmime_library().api.internet_address_list_length_)
#define internet_address_mailbox_get_addr (gmime_library().api.internet_address_mailbox_get_addr_)
#define internet_address_mailbox_get_type (gmime_library().api.internet_address_mailbox_get_type_)
// The caller owns the string g_date_time_format returns and frees it through g_free. A date from
// g_mime_utils_header_decode_date is released with g_date_time_unref once it has been formatted.
#define g_date_time_format (gmime_library().api.g_date_time_format_)
#define g_date_time_unref (gmime_library().api.g_date_time_unref_)
// g_free releases strings that GLib hands back; mime_message.cpp wraps it in its GFree deleter.
#define g_free (gmime_library().api.g_free_)
// g_object_unref drops a GMime object reference; the Unref deleter in mime_message.cpp calls it
// only for non-null objects.
#define g_object_unref (gmime_library().api.g_object_unref_)
// GLib's instance-check and cast macros, which GMIME_IS_MULTIPART, GMIME_PART and the like expand
// to, call these two; with them in the table those macros work without linking GLib.
#define g_type_check_instance_cast (gmime_library().api.g_type_check_instance_cast_)
#define g_type_check_instance_is_a (gmime_library().api.g_type_check_instance_is_a_)
// Used only in one create-and-release pair, which runs once inside the static initialiser of
// prepare_mime_library.
#define g_time_zone_new_local (gmime_library().api.g_time_zone_new_local_)
#define g_time_zone_unref (gmime_library().api.g_time_zone_unref_)
