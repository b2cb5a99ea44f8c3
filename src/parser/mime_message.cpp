#include "parser/mime_message.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmime/gmime.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/bounded_text.h"
#include "base/encoding.h"
#include "base/message_ids.h"
#include "base/unicode.h"
#include "mail/html_text.h"
#include "parser/msg_reader.h"
#include "parser/text_file.h"

namespace corvel {

namespace {

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

struct Unref {
    void operator()(void* object) const {
        if (object != nullptr) g_object_unref(object);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};

// Header and part texts come from GMime as UTF-8 as far as it could
// convert them; whatever is still not UTF-8 is guessed again here.
std::string utf8_text(const char* text) {
    if (text == nullptr) return {};
    const std::string_view view(text);
    if (is_valid_utf8(as_bytes(view))) return std::string(view);
    return decode_document_bytes(as_bytes(view));
}

void collect_addresses(InternetAddressList* list, std::vector<std::string>& out, int depth = 0) {
    if (list == nullptr || depth > 4) return;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(address)) {
            collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)),
                              out, depth + 1);
            continue;
        }
        std::string text;
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            text = utf8_text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
        }
        // A mailbox without an address still names someone.
        if (is_blank(text)) text = utf8_text(internet_address_get_name(address));
        text = std::string(trim_unicode(text));
        if (!text.empty()) out.push_back(std::move(text));
    }
}

std::vector<std::string> addresses(GMimeMessage* message, GMimeAddressType type) {
    std::vector<std::string> out;
    collect_addresses(g_mime_message_get_addresses(message, type), out);
    return out;
}

std::string rfc3339_date(GMimeMessage* message) {
    GDateTime* date = g_mime_message_get_date(message);
    if (date == nullptr) return {};
    std::unique_ptr<char, GFree> text(g_date_time_format(date, "%Y-%m-%dT%H:%M:%S%:z"));
    return text ? std::string(text.get()) : std::string();
}

std::vector<std::uint8_t> stream_bytes(GMimeStreamMem* stream) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(stream);
    if (array == nullptr || array->len == 0) return {};
    return std::vector<std::uint8_t>(array->data, array->data + array->len);
}

// The decoded content of a leaf part (transfer encoding removed).
std::vector<std::uint8_t> part_content(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content == nullptr) return {};
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, stream.get()) < 0) return {};
    return stream_bytes(GMIME_STREAM_MEM(stream.get()));
}

// A body part larger than the item text cap is decoded as a stream and only
// up to the cap (plus a byte to tell that there was more): a message of
// hundreds of megabytes never becomes a string of that size.
std::string bounded_part_text(GMimePart* part, std::uint64_t cap, bool& cut) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    GMimeStream* raw = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (raw == nullptr) return {};
    g_mime_stream_reset(raw);
    GPtr<GMimeStream> filtered(g_mime_stream_filter_new(raw));
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    if (encoding != GMIME_CONTENT_ENCODING_DEFAULT) {
        GPtr<GMimeFilter> decoder(g_mime_filter_basic_new(encoding, FALSE));
        if (decoder) g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
    }
    const char* charset = GMIME_IS_TEXT_PART(part) ? g_mime_object_get_content_type_parameter(
                                                         GMIME_OBJECT(part), "charset")
                                                   : nullptr;
    if (charset != nullptr) {
        GPtr<GMimeFilter> convert(g_mime_filter_charset_new(charset, "utf-8"));
        if (convert) g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), convert.get());
    }
    std::string bytes;
    std::vector<char> buffer(64 * 1024);
    while (bytes.size() <= cap) {
        const gssize n = g_mime_stream_read(filtered.get(), buffer.data(), buffer.size());
        if (n <= 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (cut_utf8(bytes, cap)) cut = true;
    if (is_valid_utf8(as_bytes(bytes))) return bytes;
    return decode_document_bytes(as_bytes(bytes));
}

std::string part_text(GMimePart* part, std::uint64_t cap, bool& cut) {
    // Decoding may grow a part up to three times (a legacy code page to
    // UTF-8); below that the whole part is decoded as GMime does it.
    if (GMimeDataWrapper* content = g_mime_part_get_content(part)) {
        GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
        const gint64 length = raw ? g_mime_stream_length(raw) : -1;
        if (length < 0 || static_cast<std::uint64_t>(length) > cap / 3)
            return bounded_part_text(part, cap, cut);
    }
    if (GMIME_IS_TEXT_PART(part)) {
        std::unique_ptr<char, GFree> text(g_mime_text_part_get_text(GMIME_TEXT_PART(part)));
        if (text) return utf8_text(text.get());
    }
    std::vector<std::uint8_t> bytes = part_content(part);
    return decode_document_bytes(bytes);
}

// A file name for an attached message: its own name when it has one (made
// to end in .eml so it is read as mail), else its subject.
std::string message_attachment_name(GMimeObject* object, GMimeMessage* inner) {
    std::string name;
    if (const char* n = g_mime_object_get_content_disposition_parameter(object, "filename")) {
        name = utf8_text(n);
    } else if (const char* n2 = g_mime_object_get_content_type_parameter(object, "name")) {
        name = utf8_text(n2);
    }
    if (is_blank(name) && inner != nullptr) name = utf8_text(g_mime_message_get_subject(inner));
    name = std::string(trim_unicode(name));
    if (name.empty()) name = "message";
    if (!ascii_lower(name).ends_with(".eml")) name += ".eml";
    return name;
}

struct Walk {
    std::uint64_t text_cap = kDefaultMaxItemTextBytes;
    bool cut = false;
    std::string plain;
    std::string html;
    bool have_plain = false;
    bool have_html = false;
    std::vector<RawAttachment> attachments;
    std::vector<std::string> notes;
};

void walk_parts(GMimeObject* root, Walk& walk) {
    // Depth-first in document order with an explicit stack, so a hostile
    // message nested thousands of levels deep cannot exhaust this thread's
    // stack here.
    std::vector<std::pair<GMimeObject*, int>> stack;
    if (root != nullptr) stack.emplace_back(root, 0);
    bool deep_noted = false;
    while (!stack.empty()) {
        auto [object, depth] = stack.back();
        stack.pop_back();
        if (GMIME_IS_MULTIPART(object)) {
            if (depth >= kMimeMaxDepth) {
                if (!deep_noted)
                    walk.notes.push_back(fmt::format(
                        "mime parts nested deeper than {} levels skipped", kMimeMaxDepth));
                deep_noted = true;
                continue;
            }
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
                stack.emplace_back(g_mime_multipart_get_part(multipart, i), depth + 1);
            }
            continue;
        }
        if (GMIME_IS_MESSAGE_PART(object)) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
            if (inner == nullptr) continue;
            GPtr<GMimeStream> stream(g_mime_stream_mem_new());
            if (g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, stream.get()) < 0)
                continue;
            RawAttachment attachment{message_attachment_name(object, inner),
                                     stream_bytes(GMIME_STREAM_MEM(stream.get()))};
            if (!attachment.data.empty()) walk.attachments.push_back(std::move(attachment));
            continue;
        }
        if (!GMIME_IS_PART(object)) continue;  // partial messages and the like
        GMimePart* part = GMIME_PART(object);
        const char* filename = g_mime_part_get_filename(part);
        const bool attached = g_mime_part_is_attachment(part);
        if (filename == nullptr && !attached) {
            // A body candidate: the first plain and the first HTML part.
            GMimeContentType* type = g_mime_object_get_content_type(object);
            if (type != nullptr && g_mime_content_type_is_type(type, "text", "plain") &&
                !walk.have_plain) {
                walk.plain = part_text(part, walk.text_cap, walk.cut);
                walk.have_plain = true;
            } else if (type != nullptr && g_mime_content_type_is_type(type, "text", "html") &&
                       !walk.have_html) {
                walk.html = part_text(part, walk.text_cap, walk.cut);
                walk.have_html = true;
            }
            continue;
        }
        std::string name = utf8_text(filename);
        name = std::string(trim_unicode(name));
        if (name.empty()) name = fmt::format("attachment_{:04}.bin", walk.attachments.size() + 1);
        RawAttachment attachment{std::move(name), part_content(part)};
        if (!attachment.data.empty()) walk.attachments.push_back(std::move(attachment));
    }
}

MimeIdentifiers identifiers_of(GMimeMessage* message) {
    MimeIdentifiers ids;
    GMimeObject* object = GMIME_OBJECT(message);
    ids.message_id =
        normalize_message_id(utf8_text(g_mime_object_get_header(object, "Message-Id")));
    if (const char* reply = g_mime_object_get_header(object, "In-Reply-To")) {
        // Some clients list several identifiers or add a comment; the
        // first bracketed one is the message replied to.
        std::vector<std::string> listed = parse_references(utf8_text(reply));
        if (!listed.empty()) ids.in_reply_to = listed.front();
    }
    if (const char* refs = g_mime_object_get_header(object, "References")) {
        ids.references = parse_references(utf8_text(refs));
    }
    return ids;
}

ItemRecord record_from_message(GMimeMessage* message, const std::string& display_path,
                               std::uint64_t text_cap) {
    ItemRecord r;
    r.item_type = "email";
    r.subject = utf8_text(g_mime_message_get_subject(message));
    if (auto from = addresses(message, GMIME_ADDRESS_TYPE_FROM); !from.empty())
        r.from = from.front();
    r.to = addresses(message, GMIME_ADDRESS_TYPE_TO);
    r.cc = addresses(message, GMIME_ADDRESS_TYPE_CC);
    r.bcc = addresses(message, GMIME_ADDRESS_TYPE_BCC);
    r.date = rfc3339_date(message);

    MimeIdentifiers ids_read = identifiers_of(message);
    r.message_id = std::move(ids_read.message_id);
    r.in_reply_to = std::move(ids_read.in_reply_to);
    r.references = std::move(ids_read.references);
    const ThreadIds ids = compute_thread_ids(r.message_id, r.in_reply_to, r.references);
    r.parent_id = ids.parent_id;
    r.thread_id = ids.thread_id;

    Walk walk;
    walk.text_cap = text_cap;
    walk_parts(g_mime_message_get_mime_part(message), walk);
    if (walk.have_html) r.body_html = walk.html;
    if (walk.have_plain && !is_blank(walk.plain)) {
        r.body = std::move(walk.plain);
    } else if (walk.have_html) {
        r.body = html_to_text(walk.html);
        if (r.body.empty()) r.body = std::move(walk.plain);
    } else {
        r.body = std::move(walk.plain);
    }
    r.raw_attachments = std::move(walk.attachments);
    r.notes = std::move(walk.notes);
    if (walk.cut) r.notes.push_back(item_text_cut_note(text_cap));
    r.file_path = display_path;
    return r;
}

Result<ItemRecord> parse_stream(GMimeStream* stream, const std::string& display_path,
                                std::string_view label, std::uint64_t text_cap) {
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return make_error(fmt::format("{} parse error: no message found", label));
    return record_from_message(message.get(), display_path, text_cap);
}

}  // namespace

Result<ItemRecord> read_eml_record(const std::filesystem::path& path,
                                   const std::string& display_path, std::uint64_t text_cap) {
    ensure_gmime();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(fmt::format("eml open error: {}", std::strerror(errno)));
    GPtr<GMimeStream> stream(g_mime_stream_fs_new(fd));  // owns fd from here on
    return parse_stream(stream.get(), display_path, "eml", text_cap);
}

Result<ItemRecord> read_mime_bytes_record(std::string_view bytes, const std::string& display_path,
                                          std::uint64_t text_cap) {
    ensure_gmime();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    return parse_stream(stream.get(), display_path, "mime", text_cap);
}

MimeIdentifiers read_mime_identifiers(std::string_view bytes) {
    ensure_gmime();
    std::size_t end = bytes.find("\n\n");
    const std::size_t crlf = bytes.find("\r\n\r\n");
    if (crlf != std::string_view::npos && (end == std::string_view::npos || crlf < end)) end = crlf;
    const std::string_view headers =
        bytes.substr(0, end == std::string_view::npos ? bytes.size() : end);
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(headers.data(), headers.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return {};
    return identifiers_of(message.get());
}

}  // namespace corvel
