#include "parser/msg_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "base/message_ids.h"
#include "base/posix_file.h"
#include "parser/msg_body.h"
#include "parser/text_decode.h"
#include "base/encoding.h"
#include "base/unicode.h"

namespace corvel {


// Opens the file once for reading so that a missing or unreadable file gets
// the operating system's own explanation, then opens it as a compound file.
Result<CompoundFile> open_msg_file(const std::filesystem::path& path) {
    if (auto readable = probe_readable(path); !readable) {
        return make_error(fmt::format("open error: {}", readable.error()));
    }
    auto cfb = CompoundFile::open(path);
    if (!cfb) return make_error(fmt::format("cfb open error: {}", cfb.error()));
    return cfb;
}

namespace {

std::optional<std::string> header_or_property(const CompoundFile& cfb, std::string_view base,
                                              std::string_view headers, std::string_view name) {
    if (auto value = read_string_property(cfb, base)) return value;
    return find_header(headers, name);
}

}  // namespace

std::optional<std::string> read_string_property(const CompoundFile& cfb, std::string_view base) {
    std::string name(base);
    {
        CfbStreamRead unicode = cfb.read_stream(name + "001F");
        if (unicode.ok()) return std::string(strip_outer_nuls(decode_utf16le_text(unicode.data)));
    }
    CfbStreamRead narrow = cfb.read_stream(name + "001E");
    if (narrow.ok() && is_valid_utf8(narrow.data)) {
        std::string_view text(reinterpret_cast<const char*>(narrow.data.data()),
                              narrow.data.size());
        return std::string(strip_outer_nuls(text));
    }
    return std::nullopt;
}

std::optional<std::string> find_header(std::string_view block, std::string_view name) {
    const std::string wanted = ascii_lower(name) + ":";
    std::optional<std::string> key;  // current header, lower-cased with ':'
    std::string value;
    std::size_t pos = 0;
    while (pos <= block.size()) {
        std::size_t end = block.find('\n', pos);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (key) {
                value.push_back(' ');
                value.append(trim_unicode(line));
            }
        } else {
            if (key && *key == wanted) return std::string(trim_unicode(value));
            key.reset();
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos) {
                key = ascii_lower(trim_unicode(line.substr(0, colon))) + ":";
                value.assign(trim_unicode(line.substr(colon + 1)));
            }
        }
        if (end == block.size()) break;
        pos = end + 1;
    }
    if (key && *key == wanted) return std::string(trim_unicode(value));
    return std::nullopt;
}

std::vector<std::string> parse_address_list(std::string_view display) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= display.size()) {
        std::size_t end = display.find(';', pos);
        if (end == std::string_view::npos) end = display.size();
        std::string_view piece = trim_unicode(display.substr(pos, end - pos));
        if (!piece.empty()) {
            const std::size_t open = piece.find('<');
            const std::size_t close =
                open == std::string_view::npos ? std::string_view::npos : piece.find('>', open + 1);
            if (close != std::string_view::npos) {
                out.emplace_back(trim_unicode(piece.substr(open + 1, close - open - 1)));
            } else {
                out.emplace_back(piece);
            }
        }
        if (end == display.size()) break;
        pos = end + 1;
    }
    return out;
}

ThreadIds compute_thread_ids(std::string_view message_id, std::string_view in_reply_to,
                             const std::vector<std::string>& references) {
    ThreadIds ids;
    if (!in_reply_to.empty()) {
        ids.parent_id = in_reply_to;
    } else if (!references.empty()) {
        ids.parent_id = references.back();
    }
    if (!references.empty()) {
        ids.thread_id = references.front();
    } else if (!in_reply_to.empty()) {
        ids.thread_id = in_reply_to;
    } else {
        ids.thread_id = message_id;
    }
    return ids;
}

MsgMessage read_msg(const CompoundFile& cfb) {
    MsgMessage msg;
    msg.subject = read_string_property(cfb, "__substg1.0_0037").value_or("");
    msg.from = read_string_property(cfb, "__substg1.0_0C1F").value_or("");
    msg.to = parse_address_list(read_string_property(cfb, "__substg1.0_0E04").value_or(""));
    msg.cc = parse_address_list(read_string_property(cfb, "__substg1.0_0E03").value_or(""));
    msg.bcc = read_string_property(cfb, "__substg1.0_0E02").value_or("");

    // The transport headers back up properties that many producers omit.
    const std::string headers = read_string_property(cfb, "__substg1.0_007D").value_or("");
    msg.date = header_or_property(cfb, "__substg1.0_0039", headers, "Date").value_or("");
    if (auto id = header_or_property(cfb, "__substg1.0_1035", headers, "Message-Id")) {
        msg.message_id = normalize_message_id(*id);
    }
    if (auto id = header_or_property(cfb, "__substg1.0_1042", headers, "In-Reply-To")) {
        msg.in_reply_to = normalize_message_id(*id);
    }
    if (auto refs = header_or_property(cfb, "__substg1.0_1039", headers, "References")) {
        msg.references = parse_references(*refs);
    }

    select_body(cfb, msg);
    return msg;
}

Result<MsgMessage> read_msg(const std::filesystem::path& path) {
    auto cfb = open_msg_file(path);
    if (!cfb) return make_error(cfb.error());
    return read_msg(*cfb);
}

std::vector<MsgAttachment> read_msg_attachments(const CompoundFile& cfb) {
    std::vector<std::string> storages;
    for (const CfbEntry& entry : cfb.entries()) {
        if (!entry.is_stream && entry.name.find("__attach_version1.0_") != std::string::npos) {
            storages.push_back(entry.name);
        }
    }
    std::sort(storages.begin(), storages.end());
    storages.erase(std::unique(storages.begin(), storages.end()), storages.end());

    std::vector<MsgAttachment> out;
    for (const std::string& storage : storages) {
        std::optional<std::vector<std::uint8_t>> data;
        for (const char* type : {"0102", "001F", "001E"}) {
            CfbStreamRead read = cfb.read_stream(storage + "/__substg1.0_3701" + type);
            if (read.ok()) {
                data = std::move(read.data);
                break;
            }
        }
        if (!data || data->empty()) continue;
        MsgAttachment attachment;
        if (auto name = read_string_property(cfb, storage + "/__substg1.0_3707")) {
            attachment.name = std::move(*name);
        } else if (auto short_name = read_string_property(cfb, storage + "/__substg1.0_3704")) {
            attachment.name = std::move(*short_name);
        } else {
            attachment.name = "attachment.bin";
        }
        attachment.data = std::move(*data);
        out.push_back(std::move(attachment));
    }
    return out;
}

Result<std::vector<MsgAttachment>> read_msg_attachments(const std::filesystem::path& path) {
    auto cfb = open_msg_file(path);
    if (!cfb) return make_error(cfb.error());
    return read_msg_attachments(*cfb);
}

}  // namespace corvel
