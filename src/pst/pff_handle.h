// Thin RAII layer over libpff: every file, item and error handle is owned by
// an object that releases it, so no early return can leak one. Value readers
// return std::nullopt for "absent" (call failed, value missing, empty or
// over the limit) and never report libpff's own errors further.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "mail/mailbox_rules.h"
#include "pst/libpff_api.h"

namespace corvel::pff {

// Collects a libpff error out-parameter and frees it when it goes away.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    ~ErrorSlot() { reset(); }

    // A fresh out-parameter (any earlier error is freed first).
    libpff_error_t** out() {
        reset();
        return &error_;
    }
    void reset() {
        if (error_ != nullptr) libpff_error_free(&error_);
    }

private:
    libpff_error_t* error_ = nullptr;
};

// Reads a string value whose size (terminating NUL included) `size_of`
// reports, through `read`. Absent when either call fails, the size is 0 or
// above `limit` (then nothing is read: oversized values are dropped, never
// cut, and `oversize`, when given, receives the size); otherwise cut at the
// first NUL with invalid UTF-8 replaced.
template <class SizeFn, class ReadFn>
std::optional<std::string> read_sized_string(std::size_t limit, SizeFn size_of, ReadFn read,
                                             std::size_t* oversize = nullptr) {
    ErrorSlot error;
    std::size_t size = 0;
    if (size_of(&size, error.out()) != 1 || size == 0) return std::nullopt;
    if (size > limit) {
        if (oversize != nullptr) *oversize = size;
        return std::nullopt;
    }
    std::string buffer(size, '\0');
    if (read(reinterpret_cast<std::uint8_t*>(buffer.data()), size, error.out()) != 1) {
        return std::nullopt;
    }
    return pst_text_from_buffer(buffer);
}

// read_sized_string for short text properties, which most are: a first read
// into a buffer of kShortStringBuffer bytes spares libpff converting the
// whole value once only to report its size. libpff (through libuna) writes
// a value only when all of it, terminating NUL included, fits, so a value
// read this way is within any limit from that size up. Values that do not
// fit, failures and empty results (where a reported size of 0 means absent)
// are read again the exact way. The buffer is not cleared: only the bytes
// before the NUL libpff writes are used.
inline constexpr std::size_t kShortStringBuffer = 16 * 1024;

template <class SizeFn, class ReadFn>
std::optional<std::string> read_short_string(std::size_t limit, SizeFn size_of, ReadFn read) {
    if (limit >= kShortStringBuffer) {
        ErrorSlot error;
        std::array<char, kShortStringBuffer> buffer;
        buffer[0] = '\0';
        if (read(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size(), error.out()) == 1) {
            const void* nul = std::memchr(buffer.data(), '\0', buffer.size());
            if (nul != nullptr && nul != buffer.data()) {
                const auto length =
                    static_cast<std::size_t>(static_cast<const char*>(nul) - buffer.data());
                return pst_text_from_buffer(std::string_view(buffer.data(), length));
            }
        }
    }
    return read_sized_string(limit, size_of, read);
}

struct ItemDeleter {
    void operator()(libpff_item_t* item) const { libpff_item_free(&item, nullptr); }
};
using Item = std::unique_ptr<libpff_item_t, ItemDeleter>;

// An opened mailbox. Items obtained from it must be released before it is.
class File {
public:
    enum class Step { initialize, invalid_path, open, root_folder };
    struct OpenError {
        Step step;
    };

    File(File&& other) noexcept;
    File& operator=(File&&) = delete;
    File(const File&) = delete;
    ~File();

    // Opens read-only and fetches the root folder.
    static std::variant<File, OpenError> open(const std::filesystem::path& path);

    // Hands the root folder over (so it can be released with the walk's
    // other folders); the file keeps no reference to it afterwards.
    Item take_root_folder() { return std::move(root_); }
    // A fresh root folder item, for a second walk over the same open file
    // (libpff keeps its index caches with the file, not with the items).
    Item root_folder() const;

private:
    File() = default;
    libpff_file_t* file_ = nullptr;
    bool opened_ = false;
    Item root_;
};

// Folder name, "" when absent.
std::string folder_name(libpff_item_t* folder);
int sub_folder_count(libpff_item_t* folder);
int sub_message_count(libpff_item_t* folder);
Item sub_folder(libpff_item_t* folder, int index);
Item sub_message(libpff_item_t* folder, int index);
// The item's descriptor identifier, nullopt when it cannot be read.
std::optional<std::uint32_t> identifier(libpff_item_t* item);
// The item below `parent` in the mailbox's item tree with that identifier.
// Unlike sub_folder and sub_message this reads none of the parent's tables.
Item sub_item(libpff_item_t* parent, std::uint32_t identifier);

// Item type of a message, 0 when it cannot be read.
int item_type(libpff_item_t* item);
// Whether libpff can read the item's property table. A message whose table
// is damaged still opens, but every property of it reads as absent: it is
// lost, not an empty message.
bool values_readable(libpff_item_t* item);

// String entries. Message entries are read from the message's main record
// set with libpff's codepage handling; item entries from record set `set`.
std::optional<std::string> message_string(libpff_item_t* message, std::uint32_t entry,
                                          std::size_t limit);
std::optional<std::string> item_string(libpff_item_t* item, int set, std::uint32_t entry,
                                       std::size_t limit);
std::optional<std::uint32_t> item_u32(libpff_item_t* item, int set, std::uint32_t entry);
// FILETIME entry; 0 counts as absent.
std::optional<std::uint64_t> item_filetime(libpff_item_t* item, int set, std::uint32_t entry);
std::optional<std::uint64_t> client_submit_time(libpff_item_t* message);

// The bodies: absent when missing, unreadable or larger than `limit`; in
// the last case `oversize`, when given, receives the size libpff reports.
std::optional<std::string> plain_text_body(libpff_item_t* message, std::size_t limit,
                                           std::size_t* oversize = nullptr);
std::optional<std::string> html_body(libpff_item_t* message, std::size_t limit,
                                     std::size_t* oversize = nullptr);

// The RTF body, decompressed (libpff hands out the raw RTF bytes).
std::optional<std::string> rtf_body(libpff_item_t* message, std::size_t limit,
                                    std::size_t* oversize = nullptr);

// The values of a multi-valued string property named `name` (a string-named
// property such as "Keywords") in record set 0; empty when absent.
std::vector<std::string> named_strings(libpff_item_t* item, const std::string& name,
                                       std::size_t limit);

Item recipients(libpff_item_t* message);
int record_set_count(libpff_item_t* item);

int attachment_count(libpff_item_t* message);
Item attachment(libpff_item_t* message, int index);
// LIBPFF_ATTACHMENT_TYPE_DATA ('d'), _ITEM ('i'), _REFERENCE ('r'); 0 when
// unknown.
int attachment_type(libpff_item_t* attachment);
// The message an item attachment holds.
Item attached_item(libpff_item_t* attachment);
// Attachment bytes when the size is 1..limit; whatever was read (maybe
// fewer bytes than announced), nullopt when nothing could be read.
std::optional<std::vector<std::uint8_t>> attachment_data(libpff_item_t* attachment,
                                                         std::uint64_t limit);

}  // namespace corvel::pff
