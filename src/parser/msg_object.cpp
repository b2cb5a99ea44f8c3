#include "parser/msg_object.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "base/item_record.h"
#include "base/unicode.h"
#include "mail/codepage.h"
#include "parser/msg_embedded.h"
#include "parser/ole_package.h"

namespace corvel {

namespace {

// An OLE object's storage (PR_ATTACH_DATA_OBJ as PT_OBJECT) and the stream
// in it that a package keeps its file in.
constexpr std::string_view kAttachObjectStorage = "__substg1.0_3701000D";
constexpr std::string_view kOle10Native = "\001Ole10Native";

// "attachment 3" for the storage "__attach_version1.0_#00000002", as a
// user counts attachments.
std::string attachment_label(std::string_view storage) {
    const std::size_t hash = storage.rfind('#');
    if (hash == std::string_view::npos) return std::string(storage);
    const std::string digits(storage.substr(hash + 1));
    char* end = nullptr;
    const unsigned long number = std::strtoul(digits.c_str(), &end, 16);
    if (digits.empty() || *end != '\0') return std::string(storage);
    return fmt::format("attachment {}", number + 1);
}

// The kind of object a "\1CompObj" stream names for people ("Paintbrush
// Picture"): the user type, a length-prefixed string after a 28-byte header.
std::string object_user_type(const CompoundFile& cfb, const std::string& object, int code_page) {
    CfbStreamRead comp = cfb.read_stream(object + "/\001CompObj", 4096);
    const std::vector<std::uint8_t>& d = comp.data;
    if (!comp.ok() || d.size() < 32) return "unknown kind";
    const std::uint32_t length = static_cast<std::uint32_t>(d[28]) | d[29] << 8 | d[30] << 16 |
                                 static_cast<std::uint32_t>(d[31]) << 24;
    if (length == 0 || length > d.size() - 32) return "unknown kind";
    std::vector<std::uint8_t> bytes(d.begin() + 32, d.begin() + 32 + length);
    bytes.erase(std::find(bytes.begin(), bytes.end(), 0), bytes.end());
    const std::string text = decode_code_page_or_1252(bytes, code_page);
    return is_blank(text) ? "unknown kind" : std::string(trim_unicode(text));
}

// The extension of a file the native data of an object is (a Paintbrush
// picture keeps a whole .bmp), so that it is read as that file; empty
// when the bytes are no file of a known kind.
std::string_view native_extension(const std::vector<std::uint8_t>& data) {
    struct Magic {
        std::string_view bytes;
        std::string_view extension;
    };
    static constexpr Magic kMagic[] = {
        {"BM", ".bmp"},   {"\x89PNG", ".png"},    {"GIF8", ".gif"},   {"\xFF\xD8\xFF", ".jpg"},
        {"%PDF", ".pdf"}, {"PK\x03\x04", ".zip"}, {"{\\rtf", ".rtf"},
    };
    const std::string_view head(reinterpret_cast<const char*>(data.data()),
                                std::min<std::size_t>(data.size(), 8));
    for (const Magic& m : kMagic) {
        if (head.starts_with(m.bytes)) return m.extension;
    }
    return {};
}

// The extension of an Office document kept as the object's storage, by the
// stream its format keeps its content in; empty for other objects.
std::string_view storage_extension(const CompoundFile& cfb, const std::string& object) {
    if (cfb.has_stream(object + "/WordDocument")) return ".doc";
    if (cfb.has_stream(object + "/Workbook") || cfb.has_stream(object + "/Book")) return ".xls";
    if (cfb.has_stream(object + "/PowerPoint Document")) return ".ppt";
    return {};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ole_object_file(const CompoundFile& cfb,
                                                         const std::vector<CfbEntry>& entries,
                                                         const std::string& storage, int code_page,
                                                         std::string& name,
                                                         std::vector<Note>* notes) {
    const std::string object = storage + "/" + std::string(kAttachObjectStorage);
    auto note = [&](std::string text) {
        if (notes != nullptr) notes->push_back(unsupported_note(text));
    };
    CfbStreamRead native = cfb.read_stream(object + "/" + std::string(kOle10Native));
    if (!native.ok()) {
        if (const std::string_view extension = storage_extension(cfb, object); !extension.empty()) {
            auto file = storage_file(cfb, entries, object);
            if (file) {
                name = "ole-object" + std::string(extension);
                return std::move(file).value();
            }
            if (notes != nullptr) {
                notes->push_back(
                    note_from(file.failure_with_prefix(attachment_label(storage) + ": ")));
            }
            return std::nullopt;
        }
        if (cfb.has_stream(object + "/\001CompObj")) {
            note(fmt::format("{}: OLE object ({}) holds no file; not kept",
                             attachment_label(storage), object_user_type(cfb, object, code_page)));
        }
        return std::nullopt;
    }
    if (auto package = read_ole_package(native.data, code_page)) {
        name = package->file_name();
        return std::move(package->data);
    }
    // The stream's first four bytes only give the size of what follows.
    if (native.data.size() <= 4) return std::nullopt;
    std::vector<std::uint8_t> data(native.data.begin() + 4, native.data.end());
    const std::string_view extension = native_extension(data);
    name = "ole-object" + std::string(extension.empty() ? ".bin" : extension);
    if (extension.empty()) {
        note(fmt::format("{}: OLE object ({}) kept as its native data, {}",
                         attachment_label(storage), object_user_type(cfb, object, code_page),
                         name));
    }
    return data;
}

}  // namespace corvel
