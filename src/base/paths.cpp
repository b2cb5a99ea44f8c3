#include "base/paths.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/unicode.h"

namespace corvel {

std::string path_text(const std::filesystem::path& path) {
    return decode_utf8_lossy(as_bytes(path.native()));
}

namespace {
void replace_all_repeat(std::string& text, std::string_view from, std::string_view to) {
    while (true) {
        std::size_t pos = text.find(from);
        if (pos == std::string::npos) return;
        std::string next;
        next.reserve(text.size());
        std::size_t start = 0;
        while (pos != std::string::npos) {
            next.append(text, start, pos - start);
            next.append(to);
            start = pos + from.size();
            pos = text.find(from, start);
        }
        next.append(text, start, std::string::npos);
        text = std::move(next);
    }
}
}  // namespace

std::string display_path(const std::filesystem::path& path) {
    std::string text = path_text(path);
    replace_all_repeat(text, "/./", "/");
    replace_all_repeat(text, "\\.\\", "\\");
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "/.") == 0)
        text.resize(text.size() - 2);
    return text;
}

std::string output_rel_path(std::string_view path) {
    std::string text = decode_utf8_lossy(as_bytes(path));
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    std::size_t start = text.find_first_not_of('/');
    if (start == std::string::npos) return {};
    std::size_t end = text.find_last_not_of('/');
    return text.substr(start, end - start + 1);
}

std::string safe_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t pos = 0;
    while (pos < name.size()) {
        const std::size_t start = pos;
        const char32_t cp = next_code_point(name, pos);
        bool keep = false;
        switch (cp) {
            case '/':
            case '\\':
            case '<':
            case '>':
            case ':':
            case '"':
            case '|':
            case '?':
            case '*':
            case 0xFFFD:  // also what a byte that is not UTF-8 decodes to
                break;
            default:
                keep = !is_hidden_or_control(cp);
        }
        if (keep) {
            out.append(name, start, pos - start);
        } else {
            out.push_back('_');  // one per character, whatever its encoded length
        }
    }
    return std::string(trim_unicode(out));
}

std::string sanitize_file_name(std::string_view name) {
    std::string safe = safe_name(name);
    return safe.empty() ? "attachment" : safe;
}

std::string fit_file_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    constexpr std::size_t kMaxKeptExtension = 16;
    constexpr std::size_t kMark = 9;  // "~" and eight hex digits
    std::string_view extension;
    if (const std::size_t dot = name.rfind('.');
        dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxKeptExtension) {
        extension = name.substr(dot);
    }
    const std::size_t room =
        max_bytes > extension.size() + kMark ? max_bytes - extension.size() - kMark : 0;
    // Back off to the start of a UTF-8 sequence so no character is split.
    std::size_t cut = std::min(room, name.size() - extension.size());
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    const std::string digest = sha1_hex(name);
    return fmt::format("{}~{}{}", name.substr(0, cut), std::string_view(digest).substr(0, 8),
                       extension);
}

std::string numbered_name(std::string_view name, std::uint64_t k) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fmt::format("{}_{}", name, k);
    return fmt::format("{}_{}.{}", name.substr(0, dot), k, name.substr(dot + 1));
}

std::string_view file_stem(std::string_view name) {
    if (name == "." || name == "..") return {};
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::string attachment_folder_name(std::string_view name, std::uint64_t number) {
    std::string sanitized = sanitize_file_name(name);
    std::string stem(trim_unicode(file_stem(sanitized)));
    if (stem.empty()) return fmt::format("attachment_{:04}", number);
    if (count_chars(stem) > 100) stem = std::string(trim_unicode_end(truncate_chars(stem, 100)));
    // A hundred characters of another script can be more bytes than a name
    // may hold.
    return fit_file_name(stem);
}

std::string lower_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    std::string_view stem = file_stem(name);
    if (stem.size() >= name.size()) return {};
    std::string_view ext = std::string_view(name).substr(stem.size() + 1);
    if (!is_valid_utf8(as_bytes(ext))) return {};
    return to_lower_unicode(ext);
}

std::filesystem::path output_subdir(std::string_view rel_text, bool strip_extension) {
    std::string rel = output_rel_path(rel_text);
    // Strip the extension of the last component only.
    std::size_t slash = rel.rfind('/');
    std::string_view last =
        std::string_view(rel).substr(slash == std::string::npos ? 0 : slash + 1);
    std::string_view stem = file_stem(last);
    if (strip_extension && stem.size() < last.size() && !stem.empty())
        rel.resize(rel.size() - (last.size() - stem.size()));

    std::filesystem::path out;
    std::size_t pos = 0;
    while (pos <= rel.size()) {
        std::size_t next = rel.find('/', pos);
        std::string part =
            rel.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        if (part == "." || part == "..") part.assign(part.size(), '_');
        if (!part.empty()) out /= part;
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return out;
}

}  // namespace corvel
