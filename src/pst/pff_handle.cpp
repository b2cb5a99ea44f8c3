/*
 * Thin wrappers over the libpff calls a mailbox reader makes, which turn libpff's status codes and
 * error out-parameters into plain values. File owns an opened libpff file together with its root
 * folder. The free functions take a raw item pointer that the caller keeps. Those that produce an
 * item return an Item that owns it. A libpff result other than 1 becomes 0, nullopt, an empty
 * string or vector, or an empty Item. Text is read in two calls, asking libpff for its size and
 * then filling a buffer of that size.
 */
#include "pst/pff_handle.h"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

// The record-set entry getters are marked deprecated in libpff's header but
// are the only way to read entries of a given record set by entry type.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace corvel::pff {

namespace {

// This is the access flag value File::open passes to libpff_file_open, the only open call here.
constexpr int kAccessRead = 1;

}  // namespace

// Moving leaves the source with a null handle and opened_ false, so its destructor does nothing.
// open relies on this to return a File by value inside the variant.
File::File(File&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)),
      opened_(std::exchange(other.opened_, false)),
      root_(std::move(other.root_)) {}

// The root folder is dropped first, while the file it was read from is still open. A moved-from
// File, or one whose initialize failed, stops at the null check.
File::~File() {
    root_.reset();
    if (file_ == nullptr) return;
    if (opened_) libpff_file_close(file_, nullptr);
    libpff_file_free(&file_, nullptr);
}

// Each failed step returns an OpenError naming that step. The local File's destructor undoes what
// was done so far. For example, if libpff_file_open fails, the initialized handle is freed but not
// closed, because opened_ is still false.
std::variant<File, File::OpenError> File::open(const std::filesystem::path& path) {
    File file;
    ErrorSlot error;
    if (libpff_file_initialize(&file.file_, error.out()) != 1) {
        // Clearing the handle keeps the destructor from freeing one that initialize never
        // completed.
        file.file_ = nullptr;
        return OpenError{Step::initialize};
    }
    const std::string& native = path.native();
    // c_str() would cut a path at an embedded NUL, so "a\0b" would open "a". Such paths are
    // refused before the open call.
    if (native.find('\0') != std::string::npos) return OpenError{Step::invalid_path};
    if (libpff_file_open(file.file_, native.c_str(), kAccessRead, error.out()) != 1) {
        return OpenError{Step::open};
    }
    // This is set only after a successful open, so the destructor closes only files that were
    // opened.
    file.opened_ = true;
    libpff_item_t* root = nullptr;
    // A success code that leaves the root null still counts as a failure. A root produced by a
    // failing call is freed here, because nothing else owns it yet.
    if (libpff_file_get_root_folder(file.file_, &root, error.out()) != 1 || root == nullptr) {
        if (root != nullptr) libpff_item_free(&root, nullptr);
        return OpenError{Step::root_folder};
    }
    file.root_.reset(root);
    return file;
}

// Each call fetches a fresh root item, separate from root_, which the caller then owns. A
// moved-from File yields an empty Item.
Item File::root_folder() const {
    ErrorSlot error;
    libpff_item_t* root = nullptr;
    if (file_ == nullptr || libpff_file_get_root_folder(file_, &root, error.out()) != 1) {
        if (root != nullptr) libpff_item_free(&root, nullptr);
        return Item();
    }
    return Item(root);
}

// SIZE_MAX puts no cap on the name length. A name that cannot be read comes back as "", the same
// as an empty name.
std::string folder_name(libpff_item_t* folder) {
    auto name = read_short_string(
        SIZE_MAX,
        [&](std::size_t* size, libpff_error_t** e) {
            return libpff_folder_get_utf8_name_size(folder, size, e);
        },
        [&](std::uint8_t* buf, std::size_t size, libpff_error_t** e) {
            return libpff_folder_get_utf8_name(folder, buf, size, e);
        });
    return name.value_or(std::string());
}

// On failure this returns 0, so a loop over the indices runs no times instead of failing.
int sub_folder_count(libpff_item_t* folder) {
    ErrorSlot error;
    int n = 0;
    if (libpff_folder_get_number_of_sub_folders(folder, &n, error.out()) != 1) return 0;
    return n;
}

int sub_message_count(libpff_item_t* folder) {
    ErrorSlot error;
    int n = 0;
    if (libpff_folder_get_number_of_sub_messages(folder, &n, error.out()) != 1) return 0;
    return n;
}

namespace {

// The getter fills the out pointer and the error slot. On any result other than 1 the wrapper is
// reset, so callers see an empty Item whatever the call left behind.
template <class Fn>
Item take_item(Fn get) {
    ErrorSlot error;
    libpff_item_t* raw = nullptr;
    const int rc = get(&raw, error.out());
    Item item(raw);  // owned even when the call failed after producing it
    if (rc != 1) item.reset();
    return item;
}

}  // namespace

// index should lie below sub_folder_count of the same folder. A failed lookup gives an empty Item,
// not an error.
Item sub_folder(libpff_item_t* folder, int index) {
    return take_item([&](libpff_item_t** out, libpff_error_t** e) {
        return libpff_folder_get_sub_folder(folder, index, out, e);
    });
}

Item sub_message(libpff_item_t* folder, int index) {
    return take_item([&](libpff_item_t** out, libpff_error_t** e) {
        return libpff_folder_get_sub_message(folder, index, out, e);
    });
}

// A failure gives nullopt rather than 0, so an identifier of 0 is not mistaken for a failed read.
std::optional<std::uint32_t> identifier(libpff_item_t* item) {
    ErrorSlot error;
    std::uint32_t value = 0;
    if (libpff_item_get_identifier(item, &value, error.out()) != 1) return std::nullopt;
    return value;
}

// The identifier is looked up among the parent's sub items, for example one read with
// identifier(). No match gives an empty Item.
Item sub_item(libpff_item_t* parent, std::uint32_t identifier) {
    return take_item([&](libpff_item_t** out, libpff_error_t** e) {
        return libpff_item_get_sub_item_by_identifier(parent, identifier, out, e);
    });
}

int item_type(libpff_item_t* item) {
    ErrorSlot error;
    std::uint8_t type = 0;
    if (libpff_item_get_type(item, &type, error.out()) != 1) return 0;
    return type;
}

// The record set count itself is discarded. Only whether libpff could read the item's values is
// returned.
bool values_readable(libpff_item_t* item) {
    // The first call reads the table; later ones find it read.
    ErrorSlot error;
    int sets = 0;
    return libpff_item_get_number_of_record_sets(item, &sets, error.out()) == 1;
}

// entry is passed to libpff unchanged. limit goes to read_short_string together with the size and
// read calls.
std::optional<std::string> message_string(libpff_item_t* message, std::uint32_t entry,
                                          std::size_t limit) {
    return read_short_string(
        limit,
        [&](std::size_t* size, libpff_error_t** e) {
            return libpff_message_get_entry_value_utf8_string_size(message, entry, size, e);
        },
        [&](std::uint8_t* buf, std::size_t size, libpff_error_t** e) {
            return libpff_message_get_entry_value_utf8_string(message, entry, buf, size, e);
        });
}

// This works like message_string but names the record set to read from. It passes 0 for libpff's
// flags argument in both calls.
std::optional<std::string> item_string(libpff_item_t* item, int set, std::uint32_t entry,
                                       std::size_t limit) {
    return read_short_string(
        limit,
        [&](std::size_t* size, libpff_error_t** e) {
            return libpff_item_get_entry_value_utf8_string_size(item, set, entry, size, 0, e);
        },
        [&](std::uint8_t* buf, std::size_t size, libpff_error_t** e) {
            return libpff_item_get_entry_value_utf8_string(item, set, entry, buf, size, 0, e);
        });
}

std::optional<std::uint32_t> item_u32(libpff_item_t* item, int set, std::uint32_t entry) {
    ErrorSlot error;
    std::uint32_t value = 0;
    if (libpff_item_get_entry_value_32bit(item, set, entry, &value, 0, error.out()) != 1) {
        return std::nullopt;
    }
    return value;
}

// A stored 0 is reported as absent, the same as a failed read.
std::optional<std::uint64_t> item_filetime(libpff_item_t* item, int set, std::uint32_t entry) {
    ErrorSlot error;
    std::uint64_t value = 0;
    if (libpff_item_get_entry_value_filetime(item, set, entry, &value, 0, error.out()) != 1 ||
        value == 0) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> client_submit_time(libpff_item_t* message) {
    ErrorSlot error;
    std::uint64_t value = 0;
    if (libpff_message_get_client_submit_time(message, &value, error.out()) != 1 || value == 0) {
        return std::nullopt;
    }
    return value;
}

// The html body below is read the same way. oversize goes to read_sized_string along with the
// limit.
std::optional<std::string> plain_text_body(libpff_item_t* message, std::size_t limit,
                                           std::size_t* oversize) {
    return read_sized_string(
        limit,
        [&](std::size_t* size, libpff_error_t** e) {
            return libpff_message_get_plain_text_body_size(message, size, e);
        },
        [&](std::uint8_t* buf, std::size_t size, libpff_error_t** e) {
            return libpff_message_get_plain_text_body(message, buf, size, e);
        },
        oversize);
}

std::optional<std::string> html_body(libpff_item_t* message, std::size_t limit,
                                     std::size_t* oversize) {
    return read_sized_string(
        limit,
        [&](std::size_t* size, libpff_error_t** e) {
            return libpff_message_get_html_body_size(message, size, e);
        },
        [&](std::uint8_t* buf, std::size_t size, libpff_error_t** e) {
            return libpff_message_get_html_body(message, buf, size, e);
        },
        oversize);
}

std::optional<std::string> rtf_body(libpff_item_t* message, std::size_t limit,
                                    std::size_t* oversize) {
    ErrorSlot error;
    std::size_t size = 0;
    // A body of size 0 counts as absent.
    if (libpff_message_get_rtf_body_size(message, &size, error.out()) != 1 || size == 0) {
        return std::nullopt;
    }
    // When the body exceeds the limit, its size is reported through oversize (if given) and
    // nothing is read. For example, with a limit of 1048576 and a 3145728-byte body, oversize
    // becomes 3145728 and the result is nullopt. The buffer is allocated only after this check, so
    // a large stated size allocates nothing.
    if (size > limit) {
        if (oversize != nullptr) *oversize = size;
        return std::nullopt;
    }
    std::string buffer(size, '\0');
    if (libpff_message_get_rtf_body(message, reinterpret_cast<std::uint8_t*>(buffer.data()), size,
                                    error.out()) != 1) {
        return std::nullopt;
    }
    // RTF bytes as they are: rtf_to_text reads 8-bit bytes in the document's
    // code page, so they are not replaced here.
    if (const std::size_t nul = buffer.find('\0'); nul != std::string::npos) buffer.resize(nul);
    return buffer;
}

// This looks up a named entry in the item's first record set and returns its text. Single-valued
// types 0x001F and 0x001E give at most one string. Multi-valued 0x101F and 0x101E give up to 1024
// non-empty values. Any other type, a missing entry or a failed read gives an empty vector.
std::vector<std::string> named_strings(libpff_item_t* item, const std::string& name,
                                       std::size_t limit) {
    std::vector<std::string> out;
    ErrorSlot error;
    libpff_record_set_t* set = nullptr;
    if (libpff_item_get_record_set_by_index(item, 0, &set, error.out()) != 1 || set == nullptr) {
        return out;
    }
    // The record set is freed on every return below. The closer is declared only after the null
    // check, so it never frees a null set.
    struct SetCloser {
        libpff_record_set_t* set;
        ~SetCloser() { libpff_record_set_free(&set, nullptr); }
    } set_closer{set};
    libpff_record_entry_t* entry = nullptr;
    if (libpff_record_set_get_entry_by_utf8_name(
            set, reinterpret_cast<const std::uint8_t*>(name.data()), name.size(), 0, &entry,
            LIBPFF_ENTRY_VALUE_FLAG_MATCH_ANY_VALUE_TYPE, error.out()) != 1 ||
        entry == nullptr) {
        return out;
    }
    struct EntryCloser {
        libpff_record_entry_t* entry;
        ~EntryCloser() { libpff_record_entry_free(&entry, nullptr); }
    } entry_closer{entry};
    std::uint32_t value_type = 0;
    if (libpff_record_entry_get_value_type(entry, &value_type, error.out()) != 1) return out;
    if (value_type == 0x001F || value_type == 0x001E) {
        std::size_t size = 0;
        // A single value of size 0 or above the limit is dropped without notice, leaving the
        // vector empty.
        if (libpff_record_entry_get_data_as_utf8_string_size(entry, &size, error.out()) == 1 &&
            size > 0 && size <= limit) {
            std::string buffer(size, '\0');
            if (libpff_record_entry_get_data_as_utf8_string(
                    entry, reinterpret_cast<std::uint8_t*>(buffer.data()), size, error.out()) ==
                1) {
                out.push_back(pst_text_from_buffer(buffer));
            }
        }
        return out;
    }
    if (value_type != 0x101F && value_type != 0x101E) return out;
    libpff_multi_value_t* values = nullptr;
    if (libpff_record_entry_get_multi_value(entry, &values, error.out()) != 1 ||
        values == nullptr) {
        return out;
    }
    struct ValuesCloser {
        libpff_multi_value_t* values;
        ~ValuesCloser() { libpff_multi_value_free(&values, nullptr); }
    } values_closer{values};
    int count = 0;
    if (libpff_multi_value_get_number_of_values(values, &count, error.out()) != 1) return out;
    // At most the first 1024 values are read, however many the entry holds.
    for (int i = 0; i < count && i < 1024; ++i) {
        auto text = read_sized_string(
            limit,
            [&](std::size_t* size, libpff_error_t** e) {
                return libpff_multi_value_get_value_utf8_string_size(values, i, size, e);
            },
            [&](std::uint8_t* buf, std::size_t size, libpff_error_t** e) {
                return libpff_multi_value_get_value_utf8_string(values, i, buf, size, e);
            });
        // Empty and unreadable values are skipped, so a position in the result need not match the
        // value's index in the entry.
        if (text && !text->empty()) out.push_back(std::move(*text));
    }
    return out;
}

Item recipients(libpff_item_t* message) {
    return take_item([&](libpff_item_t** out, libpff_error_t** e) {
        return libpff_message_get_recipients(message, out, e);
    });
}

// On failure this returns 0, the same as an item with no record sets.
int record_set_count(libpff_item_t* item) {
    ErrorSlot error;
    int n = 0;
    if (libpff_item_get_number_of_record_sets(item, &n, error.out()) != 1) return 0;
    return n;
}

int attachment_count(libpff_item_t* message) {
    ErrorSlot error;
    int n = 0;
    if (libpff_message_get_number_of_attachments(message, &n, error.out()) != 1) return 0;
    return n;
}

Item attachment(libpff_item_t* message, int index) {
    return take_item([&](libpff_item_t** out, libpff_error_t** e) {
        return libpff_message_get_attachment(message, index, out, e);
    });
}

int attachment_type(libpff_item_t* attachment) {
    ErrorSlot error;
    int type = 0;
    if (libpff_attachment_get_type(attachment, &type, error.out()) != 1) return 0;
    return type;
}

Item attached_item(libpff_item_t* attachment) {
    return take_item([&](libpff_item_t** out, libpff_error_t** e) {
        return libpff_attachment_get_item(attachment, out, e);
    });
}

// A size under 1 or over the limit gives nullopt before any memory is allocated, so empty and
// oversized attachments look alike.
std::optional<std::vector<std::uint8_t>> attachment_data(libpff_item_t* attachment,
                                                         std::uint64_t limit) {
    ErrorSlot error;
    size64_t size = 0;
    if (libpff_attachment_get_data_size(attachment, &size, error.out()) != 1 || size < 1 ||
        size > limit) {
        return std::nullopt;
    }
    // The result of the seek is not checked. The reads below start at whatever position the stream
    // then has.
    libpff_attachment_data_seek_offset(attachment, 0, SEEK_SET, error.out());
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    while (filled < data.size()) {
        const ssize_t got = libpff_attachment_data_read_buffer(attachment, data.data() + filled,
                                                               data.size() - filled, error.out());
        // A read returning 0 or a negative value ends the loop. The std::min keeps the count
        // inside the buffer even if a read reports more than it was asked for.
        if (got <= 0) break;
        filled += std::min(static_cast<std::size_t>(got), data.size() - filled);
    }
    // Only an attachment with no bytes read at all fails here. A partial read is kept and shrunk
    // to what arrived; for example, 600 of 1000 bytes read before an error returns those 600
    // bytes.
    if (filled == 0) return std::nullopt;
    data.resize(filled);
    return data;
}

}  // namespace corvel::pff
