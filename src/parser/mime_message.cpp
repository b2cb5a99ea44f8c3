#include "parser/mime_message.h"

#include <fcntl.h>
#include <fmt/format.h>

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
#include "mail/charset.h"
#include "mail/encoded_words.h"
#include "mail/html_text.h"
#include "parser/gmime_api.h"
#include "parser/msg_reader.h"
#include "parser/text_file.h"

namespace corvel {

std::string prepare_mime_library() {
    static const std::string error = [] {
        if (!gmime_library().ok()) return gmime_library().error;
        // Counted by GMime, so its own later calls are harmless.
        g_mime_init();
        // GLib caches the local zone on first use; dates are formatted on
        // the readers' threads.
        g_time_zone_unref(g_time_zone_new_local());
        return std::string();
    }();
    return error;
}

namespace {

bool ensure_gmime() { return prepare_mime_library().empty(); }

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

// A header's value decoded here from its raw form (see encoded_words.h);
// empty when the message has no such header.
std::string header_text(GMimeObject* object, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    GMimeHeader* header = list != nullptr ? g_mime_header_list_get_header(list, name) : nullptr;
    const char* raw = header != nullptr ? g_mime_header_get_raw_value(header) : nullptr;
    if (raw == nullptr) return {};
    return decode_header_words(raw);
}

// Header and part texts come from GMime as UTF-8 as far as it could
// convert them; whatever is still not UTF-8 is guessed again here.
std::string utf8_text(const char* text) {
    if (text == nullptr) return {};
    const std::string_view view(text);
    if (is_valid_utf8(as_bytes(view))) return std::string(view);
    return decode_document_bytes(as_bytes(view));
}

struct People {
    std::vector<std::string> addresses, names;
};

void collect_addresses(InternetAddressList* list, People& out, int depth = 0) {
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
        std::string name(trim_unicode(utf8_text(internet_address_get_name(address))));
        // A mailbox without an address still names someone.
        if (is_blank(text)) text = name;
        text = std::string(trim_unicode(text));
        if (text.empty()) continue;
        if (name == text) name.clear();
        out.addresses.push_back(std::move(text));
        out.names.push_back(std::move(name));
    }
}

People addresses(GMimeMessage* message, GMimeAddressType type) {
    People out;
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

// The transfer-decoded bytes of a part, read as a stream and only up to
// `limit` bytes (plus one to tell that there was more): a message of
// hundreds of megabytes never becomes a string of that size.
std::string raw_part_bytes(GMimePart* part, std::uint64_t limit, bool& cut) {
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
    std::string bytes;
    std::vector<char> buffer(64 * 1024);
    while (bytes.size() <= limit) {
        const gssize n = g_mime_stream_read(filtered.get(), buffer.data(), buffer.size());
        if (n <= 0) break;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (bytes.size() > limit) {
        bytes.resize(static_cast<std::size_t>(limit));
        cut = true;
    }
    return bytes;
}

// A text part as UTF-8: its charset parameter when one is known, else (HTML)
// the charset the document declares, else the bytes sniffed. NUL
// characters are dropped: they end no text here.
std::string part_text(GMimePart* part, bool html, std::uint64_t cap, bool& cut,
                      std::vector<Note>& notes) {
    const std::string bytes = raw_part_bytes(part, cap, cut);
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    const std::string_view label = charset != nullptr ? std::string_view(charset) : "";
    std::string text = html ? decode_html_bytes(as_bytes(bytes), label, &notes)
                            : decode_labelled_text(as_bytes(bytes), label, &notes);
    // A run of NULs (padding between two pieces of text) becomes one space.
    std::size_t nul = text.find('\0');
    while (nul != std::string::npos) {
        const std::size_t end = text.find_first_not_of('\0', nul);
        text.replace(nul, (end == std::string::npos ? text.size() : end) - nul, " ");
        nul = text.find('\0', nul + 1);
    }
    if (cut_utf8(text, cap)) cut = true;
    return text;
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

// One inline text part, in document order. Parts below a
// multipart/alternative carry which alternative they belong to, so that
// one alternative is read and the others (the same words again) are not.
struct TextSegment {
    std::string text;
    bool html = false;
    int group = -1;  // the multipart/alternative it is an alternative of
    int choice = 0;  // which alternative of that group
};

struct Walk {
    std::uint64_t text_cap = kDefaultMaxItemTextBytes;
    bool cut = false;
    std::vector<TextSegment> segments;
    int groups = 0;
    std::vector<RawAttachment> attachments;
    std::vector<Note> notes;
};

std::string generated_name(std::size_t number, GMimeContentType* type) {
    std::string extension = "bin";
    if (type != nullptr && g_mime_content_type_is_type(type, "text", "calendar")) extension = "ics";
    if (type != nullptr && g_mime_content_type_is_type(type, "text", "*") && extension == "bin")
        extension = "txt";
    return fmt::format("attachment_{:04}.{}", number, extension);
}

void walk_parts(GMimeObject* root, Walk& walk) {
    // Depth-first in document order with an explicit stack, so a message
    // nested thousands of levels deep cannot exhaust this thread's stack;
    // every level is read, the deep ones too.
    struct Entry {
        GMimeObject* object;
        int group;
        int choice;
    };
    std::vector<Entry> stack;
    if (root != nullptr) stack.push_back({root, -1, 0});
    while (!stack.empty()) {
        const Entry entry = stack.back();
        stack.pop_back();
        GMimeObject* object = entry.object;
        if (GMIME_IS_MULTIPART(object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(object);
            GMimeContentType* type = g_mime_object_get_content_type(object);
            const bool alternative =
                type != nullptr && g_mime_content_type_is_type(type, "multipart", "alternative");
            const int group = alternative ? walk.groups++ : entry.group;
            for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
                stack.push_back({g_mime_multipart_get_part(multipart, i), group,
                                 alternative ? i : entry.choice});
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
        GMimeContentType* type = g_mime_object_get_content_type(object);
        if (filename == nullptr && !attached && type != nullptr) {
            // Every inline text part is body text, in order: the second
            // part of a mailing-list message (its footer) as much as the
            // first.
            const bool plain = g_mime_content_type_is_type(type, "text", "plain");
            const bool html = g_mime_content_type_is_type(type, "text", "html");
            if (plain || html) {
                TextSegment segment;
                segment.html = html;
                segment.group = entry.group;
                segment.choice = entry.choice;
                segment.text = part_text(part, html, walk.text_cap, walk.cut, walk.notes);
                walk.segments.push_back(std::move(segment));
                continue;
            }
        }
        std::string name = filename != nullptr ? decode_header_words(filename) : std::string();
        name = std::string(trim_unicode(name));
        if (name.empty()) name = generated_name(walk.attachments.size() + 1, type);
        RawAttachment attachment{std::move(name), part_content(part)};
        if (!attachment.data.empty()) walk.attachments.push_back(std::move(attachment));
    }
}

// The alternative read for each multipart/alternative: the first with
// plain text that has words, else the last with any words (the richest).
std::vector<int> chosen_alternatives(const Walk& walk) {
    std::vector<int> chosen(static_cast<std::size_t>(walk.groups), -1);
    std::vector<bool> plain_found(static_cast<std::size_t>(walk.groups), false);
    for (const TextSegment& s : walk.segments) {
        if (s.group < 0 || is_blank(s.text)) continue;
        const auto g = static_cast<std::size_t>(s.group);
        if (!s.html && !plain_found[g]) {
            chosen[g] = s.choice;
            plain_found[g] = true;
        } else if (!plain_found[g]) {
            chosen[g] = std::max(chosen[g], s.choice);
        }
    }
    return chosen;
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
    r.subject = header_text(GMIME_OBJECT(message), "Subject");
    if (People from = addresses(message, GMIME_ADDRESS_TYPE_FROM); !from.addresses.empty()) {
        r.from = std::move(from.addresses.front());
        r.from_name = std::move(from.names.front());
    }
    People to = addresses(message, GMIME_ADDRESS_TYPE_TO);
    People cc = addresses(message, GMIME_ADDRESS_TYPE_CC);
    People bcc = addresses(message, GMIME_ADDRESS_TYPE_BCC);
    r.to = std::move(to.addresses);
    r.to_names = std::move(to.names);
    r.cc = std::move(cc.addresses);
    r.cc_names = std::move(cc.names);
    r.bcc = std::move(bcc.addresses);
    r.bcc_names = std::move(bcc.names);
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
    const std::vector<int> chosen = chosen_alternatives(walk);
    BoundedText body(text_cap);
    bool have_html = false;
    for (TextSegment& segment : walk.segments) {
        // The first HTML part is the message's markup, read or not.
        if (segment.html && !have_html) {
            r.body_html = segment.text;
            have_html = true;
        }
        if (segment.group >= 0 && chosen[static_cast<std::size_t>(segment.group)] != segment.choice)
            continue;
        std::string text = segment.html ? html_to_text(segment.text, &walk.notes) : segment.text;
        if (is_blank(text)) continue;
        if (!body.empty()) body.append("\n\n");
        if (!body.append(text)) walk.cut = true;
    }
    r.body = std::move(body).take();
    r.raw_attachments = std::move(walk.attachments);
    r.notes = std::move(walk.notes);
    if (walk.cut) r.notes.push_back(item_text_cut_note(text_cap));
    r.file_path = display_path;
    return r;
}

// GMime keeps header values as C strings, so a NUL byte in the header
// block would end a subject or a sender there. When the block holds one,
// the message is read from a copy of the block without them followed by
// the rest of the original stream (body bytes are left as they are).
GPtr<GMimeStream> without_header_nuls(GMimeStream* stream) {
    constexpr std::size_t kLook = 1 << 20;
    std::string head;
    std::vector<char> buffer(64 * 1024);
    std::size_t end = std::string::npos;
    while (head.size() < kLook) {
        const gssize n = g_mime_stream_read(stream, buffer.data(), buffer.size());
        if (n <= 0) break;
        head.append(buffer.data(), static_cast<std::size_t>(n));
        const std::size_t lf = head.find("\n\n");
        const std::size_t crlf = head.find("\r\n\r\n");
        end = std::min(lf == std::string::npos ? lf : lf + 2,
                       crlf == std::string::npos ? crlf : crlf + 4);
        if (end != std::string::npos) break;
    }
    g_mime_stream_reset(stream);
    if (end == std::string::npos) end = head.size();
    if (head.find('\0') >= end) return {};
    std::string cleaned = head.substr(0, end);
    std::erase(cleaned, '\0');
    GPtr<GMimeStream> cat(g_mime_stream_cat_new());
    GPtr<GMimeStream> first(g_mime_stream_mem_new_with_buffer(cleaned.data(), cleaned.size()));
    GPtr<GMimeStream> rest(g_mime_stream_substream(stream, static_cast<gint64>(end), -1));
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat.get()), first.get());
    g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat.get()), rest.get());
    return cat;
}

Result<ItemRecord> parse_stream(GMimeStream* stream, const std::string& display_path,
                                std::string_view label, std::uint64_t text_cap) {
    GPtr<GMimeStream> cleaned = without_header_nuls(stream);
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(cleaned ? cleaned.get() : stream));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return make_error(fmt::format("{} parse error: no message found", label));
    return record_from_message(message.get(), display_path, text_cap);
}

}  // namespace

Result<ItemRecord> read_eml_record(const std::filesystem::path& path,
                                   const std::string& display_path, std::uint64_t text_cap) {
    if (std::string error = prepare_mime_library(); !error.empty()) {
        return make_error(ErrorKind::unsupported, fmt::format("eml open error: {}", error));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return make_error(fmt::format("eml open error: {}", std::strerror(errno)));
    GPtr<GMimeStream> stream(g_mime_stream_fs_new(fd));  // owns fd from here on
    return parse_stream(stream.get(), display_path, "eml", text_cap);
}

Result<ItemRecord> read_mime_bytes_record(std::string_view bytes, const std::string& display_path,
                                          std::uint64_t text_cap) {
    if (std::string error = prepare_mime_library(); !error.empty()) {
        return make_error(ErrorKind::unsupported, fmt::format("mime open error: {}", error));
    }
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    return parse_stream(stream.get(), display_path, "mime", text_cap);
}

std::string rfc3339_from_header_date(std::string_view text) {
    const std::string trimmed(trim_unicode(text));
    auto digits = [&](std::size_t from, std::size_t n) {
        if (trimmed.size() < from + n) return false;
        for (std::size_t i = from; i < from + n; ++i) {
            if (trimmed[i] < '0' || trimmed[i] > '9') return false;
        }
        return true;
    };
    if (digits(0, 4) && trimmed.size() > 10 && trimmed[4] == '-' && digits(5, 2) &&
        trimmed[7] == '-' && digits(8, 2) && trimmed[10] == 'T')
        return trimmed;
    if (!ensure_gmime()) return {};
    GDateTime* date = g_mime_utils_header_decode_date(trimmed.c_str());
    if (date == nullptr) return {};
    std::unique_ptr<char, GFree> out(g_date_time_format(date, "%Y-%m-%dT%H:%M:%S%:z"));
    g_date_time_unref(date);
    return out ? std::string(out.get()) : std::string();
}

MimeIdentifiers read_mime_identifiers(std::string_view bytes) {
    if (!ensure_gmime()) return {};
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
