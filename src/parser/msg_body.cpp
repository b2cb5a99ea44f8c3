#include "parser/msg_body.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/base64.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "mail/compressed_rtf.h"
#include "mail/html_text.h"
#include "mail/rtf_text.h"
#include "mail/text_decode.h"

namespace corvel {

namespace {

constexpr std::array<const char*, 3> kBodyStreamTypes = {"0102", "001F", "001E"};

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool contains(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Printable characters (tab, LF, CR, U+0020..U+007E, U+00A0 and up) per byte.
double printable_ratio(std::string_view text) {
    if (text.empty()) return 0.0;
    std::size_t printable = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = next_code_point(text, pos);
        if (cp == '\t' || cp == '\n' || cp == '\r' || (cp >= 0x20 && cp <= 0x7E) || cp >= 0xA0) {
            ++printable;
        }
    }
    return static_cast<double>(printable) / static_cast<double>(text.size());
}

// Keeps the longest readable candidate seen so far.
class BestCandidate {
public:
    explicit BestCandidate(double threshold) : threshold_(threshold) {}
    void offer(const std::string& candidate) {
        if (candidate.size() > best_length_ && candidate.size() > 60 &&
            printable_ratio(candidate) > threshold_) {
            best_length_ = candidate.size();
            best_ = std::string(trim_unicode(candidate));
        }
    }
    std::optional<std::string> take() { return std::move(best_); }

private:
    double threshold_;
    std::size_t best_length_ = 0;
    std::optional<std::string> best_;
};

// Every string value longer than 3 bytes, depth-first (arrays in order,
// objects by key in byte order), joined by line feeds. Iterative so that
// deeply nested input cannot exhaust the stack.
std::string collect_json_strings(const nlohmann::json& root) {
    std::string joined;
    bool first = true;
    std::vector<const nlohmann::json*> stack{&root};
    while (!stack.empty()) {
        const nlohmann::json* node = stack.back();
        stack.pop_back();
        if (node->is_string()) {
            const auto& s = node->get_ref<const std::string&>();
            if (s.size() > 3) {
                if (!first) joined.push_back('\n');
                joined.append(s);
                first = false;
            }
        } else if (node->is_array() || node->is_object()) {
            // nlohmann's object is a std::map, so iteration is in key order.
            std::vector<const nlohmann::json*> children;
            children.reserve(node->size());
            for (const auto& child : *node) children.push_back(&child);
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
        }
    }
    return joined;
}

std::optional<std::string> utf8_longer_than_10(std::optional<std::vector<std::uint8_t>> bytes) {
    if (!bytes || bytes->size() <= 10 || !is_valid_utf8(*bytes)) return std::nullopt;
    return std::string(as_text(*bytes));
}

bool is_base64_text(Bytes data) {
    for (std::uint8_t b : data) {
        const bool ok = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                        (b >= '0' && b <= '9') || b == '+' || b == '/' || b == '=' || b == '\r' ||
                        b == '\n';
        if (!ok) return false;
    }
    return true;
}

// The first rule that turns a named-property stream into text.
std::optional<std::string> named_property_candidate(const std::vector<std::uint8_t>& data) {
    const std::size_t n = data.size();
    if (n >= 5 && data[0] == 0x1F && data[1] == 0x8B) {
        if (auto text = utf8_longer_than_10(inflate_bounded(data, true, kInflateLimit)))
            return text;
    }
    if (n >= 5 && data[0] == 0x78 && (data[1] == 0x01 || data[1] == 0x9C || data[1] == 0xDA)) {
        if (auto text = utf8_longer_than_10(inflate_bounded(data, false, kInflateLimit)))
            return text;
    }
    if (n >= 40 && n % 4 == 0 && is_base64_text(data)) {
        std::string compact;
        compact.reserve(n);
        for (std::uint8_t b : data) {
            if (b != '\r' && b != '\n') compact.push_back(static_cast<char>(b));
        }
        if (auto text = utf8_longer_than_10(decode_base64(compact))) return text;
    }
    if (is_valid_utf8(data)) return std::string(as_text(data));
    if (n % 2 == 0) {
        const std::size_t units = std::min<std::size_t>(n / 2, 48);
        std::size_t zero_high = 0;
        for (std::size_t i = 0; i < units; ++i) {
            if (data[2 * i + 1] == 0) ++zero_high;
        }
        if (zero_high > 12) {
            const std::string decoded = decode_utf16le_text(data);
            std::string_view text = strip_outer_nuls(decoded);
            if (!text.empty()) return std::string(text);
        }
    }
    return std::nullopt;
}

// JSON payloads (chat exports) give their string values; HTML gives its text
// when that keeps more than half of it.
std::string refine_candidate(std::string candidate) {
    std::string_view trimmed = trim_unicode(candidate);
    if (starts_with(trimmed, "[") || starts_with(trimmed, "{") ||
        contains(trimmed, "\"content\"")) {
        try {
            nlohmann::json doc =
                nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
            if (!doc.is_discarded()) {
                std::string joined = collect_json_strings(doc);
                if (joined.size() > 40) candidate = std::move(joined);
            }
        } catch (const std::exception&) {
            // Treated like JSON that does not parse.
        }
    }
    if (contains(candidate, "<html") || contains(candidate, "<body") ||
        contains(candidate, "<div")) {
        std::string text = html_to_text(candidate);
        if (text.size() > candidate.size() / 2) candidate = std::move(text);
    }
    return candidate;
}

std::optional<std::string> binary_candidate(const std::vector<std::uint8_t>& data) {
    if (auto text = decode_text_bytes(data)) return text;
    if (data.size() % 2 == 0) {
        const std::string decoded = decode_utf16le_text(data);
        std::string_view text = strip_outer_nuls(decoded);
        if (text.size() >= 41) return std::string(text);
    }
    std::string kept = keep_printable_ascii(data);
    if (kept.size() >= 41) return kept;
    return std::nullopt;
}

bool is_named_property_stream(std::string_view name) {
    static constexpr std::array<std::string_view, 22> kMarkers = {
        "_0FF6", "_0FF9", "_0FFF", "_5FF7", "_65E1", "_65E2", "_65E3", "_7097",
        "_8001", "_8004", "_8017", "_8019", "_801A", "_801B", "_801C", "_801D",
        "_801E", "_801F", "_8020", "_8021", "_8022", "_8023"};
    if (!starts_with(name, "__substg1.0_")) return false;
    for (std::string_view marker : kMarkers) {
        if (contains(name, marker)) return true;
    }
    return false;
}

bool is_binary_scan_stream(std::string_view name) {
    return name.size() > 11 && starts_with(name, "__substg1.0_") && ends_with(name, "0102") &&
           !contains(name, "_1013") && !contains(name, "_1009") && !contains(name, "_1008") &&
           !contains(name, "_1000");
}

// Reads the streams named like `matches` from the root storage, in walk
// order, each at most once, and hands their bytes to `visit`.
template <class Match, class Visit>
void for_each_root_stream(const CompoundFile& cfb, const std::vector<CfbEntry>& entries,
                          Match matches, Visit visit) {
    // A name seen in a sub-storage resolves to the root stream of that name,
    // so reading it again could only repeat an earlier (equal) candidate.
    std::unordered_set<std::string> seen;
    for (const CfbEntry& entry : entries) {
        if (!entry.is_stream || !matches(entry.name)) continue;
        if (!seen.insert(entry.name).second) continue;
        CfbStreamRead read = cfb.read_stream(entry.name, kScanStreamLimit);
        if (!read.ok() || read.data.empty()) continue;
        visit(read.data);
    }
}

// A body stream that is there but cannot be read is a loss whatever form of
// the body is read instead: it is noted, with what the file system or the
// compound file said.
void note_unreadable(const CfbStreamRead& read, std::string_view form, std::vector<Note>& notes) {
    if (read.ok() || read.status == CfbStreamRead::Status::not_found) return;
    notes.push_back(corrupt_note(fmt::format(
        "{} body unreadable: {}", form, read.reason.empty() ? "damaged stream" : read.reason)));
}

void note_unreadable_streams(const CompoundFile& cfb, std::string_view base, std::string_view form,
                             std::vector<Note>& notes) {
    for (const char* type : kBodyStreamTypes) {
        note_unreadable(cfb.read_stream(std::string(base) + type), form, notes);
    }
}

std::optional<std::string> html_body_source(const CompoundFile& cfb, int code_page) {
    if (auto html = read_string_property(cfb, "__substg1.0_1013", code_page)) return html;
    for (const char* type : kBodyStreamTypes) {
        CfbStreamRead read = cfb.read_stream(std::string("__substg1.0_1013") + type);
        if (!read.ok()) continue;
        if (auto text = decode_text_bytes(read.data)) return text;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> inflate_bounded(Bytes data, bool gzip, std::size_t limit) {
    z_stream zs{};
    if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) return std::nullopt;
    struct End {
        z_stream* zs;
        ~End() { inflateEnd(zs); }
    } end{&zs};

    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 16384> chunk;
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(data.size());
    while (true) {
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(chunk.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = chunk.size() - zs.avail_out;
        if (out.size() + produced > limit) return std::nullopt;
        out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(produced));
        if (rc == Z_STREAM_END) return out;
        if (rc != Z_OK) return std::nullopt;  // data error, or truncated input (Z_BUF_ERROR)
        if (zs.avail_in == 0 && produced == 0) return std::nullopt;
    }
}

std::optional<std::string> scan_named_property_streams(const CompoundFile& cfb,
                                                       const std::vector<CfbEntry>& entries) {
    BestCandidate best(0.55);
    for_each_root_stream(cfb, entries, is_named_property_stream,
                         [&](const std::vector<std::uint8_t>& data) {
                             if (auto candidate = named_property_candidate(data)) {
                                 best.offer(refine_candidate(std::move(*candidate)));
                             }
                         });
    return best.take();
}

std::optional<std::string> scan_binary_streams(const CompoundFile& cfb,
                                               const std::vector<CfbEntry>& entries) {
    BestCandidate best(0.6);
    for_each_root_stream(cfb, entries, is_binary_scan_stream,
                         [&](const std::vector<std::uint8_t>& data) {
                             auto candidate = binary_candidate(data);
                             if (!candidate) return;
                             if (contains(*candidate, "<") && contains(*candidate, ">")) {
                                 *candidate = html_to_text(*candidate);
                             }
                             best.offer(*candidate);
                         });
    return best.take();
}

void select_body(const CompoundFile& cfb, MsgMessage& msg, int code_page) {
    // 1. Plain text; a blank one is kept only as the fallback.
    std::string provisional;
    if (auto plain = read_string_property(cfb, "__substg1.0_1000", code_page)) {
        if (!is_blank(*plain)) {
            msg.body = std::move(*plain);
            return;
        }
        provisional = std::move(*plain);
    } else {
        note_unreadable_streams(cfb, "__substg1.0_1000", "plain text", msg.notes);
    }

    // 2. HTML. Its source is kept as the message's html even when it holds
    //    no words; then the RTF stages may still find them.
    bool has_formatted_body = false;
    if (auto html = html_body_source(cfb, code_page)) {
        has_formatted_body = true;
        std::string text = html_to_text(*html);
        msg.html = std::move(*html);
        if (!text.empty()) {
            msg.body = std::move(text);
            return;
        }
    } else {
        note_unreadable_streams(cfb, "__substg1.0_1013", "HTML", msg.notes);
    }

    // 3. RTF text.
    for (const char* type : kBodyStreamTypes) {
        CfbStreamRead read = cfb.read_stream(std::string("__substg1.0_1008") + type);
        note_unreadable(read, "RTF", msg.notes);
        if (!read.ok()) continue;
        has_formatted_body = true;
        std::string rtf = is_valid_utf8(read.data) ? std::string(as_text(read.data))
                                                   : decode_utf16le_text(read.data);
        std::string text = rtf_to_text(rtf);
        if (!text.empty()) {
            msg.body = std::move(text);
            return;
        }
    }

    // 4. Compressed RTF.
    for (const char* type : kBodyStreamTypes) {
        CfbStreamRead read = cfb.read_stream(std::string("__substg1.0_1009") + type);
        note_unreadable(read, "compressed RTF", msg.notes);
        if (!read.ok()) continue;
        const auto header = parse_compressed_rtf_header(read.data);
        if (!header && !read.data.empty())
            msg.notes.push_back(corrupt_note("compressed RTF body unreadable: no valid header"));
        auto rtf = rtf_from_compressed_stream(read.data);
        if (!rtf) continue;
        // The data ran out (or broke off) before the size it declares.
        if (header && header->compression_type == kRtfCompressed &&
            rtf->size() < header->raw_size) {
            msg.notes.push_back(
                corrupt_note(fmt::format("compressed RTF body read in part: {} of {} bytes",
                                         rtf->size(), header->raw_size)));
        }
        has_formatted_body = true;
        std::string text = rtf_to_text(*rtf);
        if (!text.empty()) {
            msg.body = std::move(text);
            return;
        }
    }

    // 5. and 6. The scans of other properties, for messages that carry no
    //    body of their own (chat exports). A message whose HTML or RTF body
    //    simply holds no words has an empty body: scanning would only turn
    //    entry identifiers and search keys into "text".
    if (has_formatted_body) {
        msg.body = std::move(provisional);
        return;
    }
    const std::vector<CfbEntry> entries = cfb.entries();
    if (auto text = scan_named_property_streams(cfb, entries)) {
        msg.body = text->empty() ? std::move(provisional) : std::move(*text);
        return;
    }
    if (auto text = scan_binary_streams(cfb, entries); text && !text->empty()) {
        msg.body = std::move(*text);
        return;
    }
    msg.body = std::move(provisional);
}

}  // namespace corvel
