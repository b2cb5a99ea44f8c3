/*
 * Reads a .env file into the environment at start-up. load_dotenv finds the nearest .env from the
 * working directory upwards with find_dotenv, opens it, checks the opened file's status with
 * dotenv_distrust, reads it whole and splits it with parse_dotenv. Each pair whose name
 * dotenv_name_taken accepts is set only when the variable is not already set; every other name
 * gets a warning.
 */
#include "main/dotenv.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/console.h"
#include "base/paths.h"

namespace corvel {

namespace {

// Also strips a trailing carriage return, so lines of a file with CRLF endings parse like LF ones.
std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Letters, digits, '_', '.' and '-' only; a line with any other name is dropped silently after its
// value has been consumed.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Moves line by line with pos; next is where the following line starts, which a quoted value
// running over several lines pushes further on.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t eol = text.find('\n', pos);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = trim_spaces(text.substr(pos, eol - pos));
        std::size_t next = eol + 1;

        if (line.empty() || line.front() == '#') {
            pos = next;
            continue;
        }
        // The prefix needs a literal space: "export\tA=1" keeps "export\tA" as the name, which
        // valid_name then rejects.
        if (line.substr(0, 7) == "export ") line = trim_spaces(line.substr(7));
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            pos = next;
            continue;
        }
        std::string_view name = trim_spaces(line.substr(0, eq));
        std::string_view raw = trim_spaces(line.substr(eq + 1));
        std::string value;
        // Single-quoted values take every character up to the closing quote as it stands; only
        // double quotes read escapes.
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char quote = raw.front();
            // A quoted value may span lines; continue past this line's end.
            std::size_t start = static_cast<std::size_t>(raw.data() - text.data()) + 1;
            // start indexes the whole text, one past the opening quote, since the scan may cross
            // newlines where the line view ends.
            std::size_t i = start;
            bool closed = false;
            while (i < text.size()) {
                char c = text[i];
                if (c == quote) {
                    closed = true;
                    break;
                }
                if (quote == '"' && c == '\\' && i + 1 < text.size()) {
                    char e = text[i + 1];
                    switch (e) {
                        case 'n':
                            value.push_back('\n');
                            break;
                        case 't':
                            value.push_back('\t');
                            break;
                        case 'r':
                            value.push_back('\r');
                            break;
                        case '"':
                            value.push_back('"');
                            break;
                        case '\\':
                            value.push_back('\\');
                            break;
                        // An unknown escape keeps its backslash: "a\qb" gives a\qb. A backslash as
                        // the text's last character fails the bounds test above and is copied as a
                        // plain character.
                        default:
                            value.push_back('\\');
                            value.push_back(e);
                            break;
                    }
                    i += 2;
                    continue;
                }
                value.push_back(c);
                ++i;
            }
            // next was not moved, so an unclosed quote costs only its own line, and the value
            // keeps the opening quote.
            if (!closed) {
                // An unterminated quote: take the rest of the line literally.
                value = std::string(raw);
            } else {
                // Anything after the closing quote on its line is ignored, and parsing resumes on
                // the line after it.
                std::size_t line_end = text.find('\n', i);
                next = line_end == std::string_view::npos ? text.size() : line_end + 1;
            }
        } else {
            // A comment needs the space before '#': A=b#c gives the value b#c.
            std::size_t comment = raw.find(" #");
            if (comment != std::string_view::npos) raw = trim_spaces(raw.substr(0, comment));
            value = std::string(raw);
        }
        if (valid_name(name)) out.emplace_back(std::string(name), std::move(value));
        pos = next;
    }
    return out;
}

// Stops at the first regular .env found (a symlink counts by its target); an error from the check
// counts as no file, and the search ends at the file-system root.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
    std::error_code ec;
    std::filesystem::path dir = start;
    while (true) {
        std::filesystem::path candidate = dir / ".env";
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
        dir = dir.parent_path();
    }
}

// The checks run in this order, so a file failing several gets only the first reason.
std::optional<std::string> dotenv_distrust(const struct stat& st, uid_t user) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != user && st.st_uid != 0) return "owned by another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by group or others";
    return std::nullopt;
}

// The settings a .env may supply: the ones the program reads at start-up.
// Anything else, our own test hooks included, stays out of a production run.
bool dotenv_name_taken(std::string_view name) {
    // Exact, case-sensitive matches against these five names.
    static constexpr std::string_view kSettings[] = {
        "ELASTIC_URL",           "ELASTIC_INDEX",        "CORVEL_OCR_LANG",
        "CORVEL_TESSERACT_PATH", "CORVEL_PDFTOPPM_PATH",
    };
    for (std::string_view setting : kSettings)
        if (name == setting) return true;
    return false;
}

void load_dotenv() {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return;
    auto file = find_dotenv(cwd);
    if (!file) return;
    // Anyone who can write the file could choose the programs we run and
    // where our data goes: take it only from its owner (or root), and only
    // our own settings from it.
    const int raw = ::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // An open failure is ignored like a missing file; O_NONBLOCK keeps the open from blocking on a
    // FIFO, which dotenv_distrust then turns away as not a regular file.
    if (raw < 0) return;
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it; only when it fails
    // must raw be closed by hand.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(::fdopen(raw, "rb"), &std::fclose);
    if (!in) {
        ::close(raw);
        return;
    }
    struct stat st {};
    // The status comes from the descriptor being read, so the file checked is the file read even
    // if the path is replaced meanwhile.
    if (::fstat(raw, &st) != 0) return;
    if (auto why = dotenv_distrust(st, ::geteuid())) {
        print_err(fmt::format("Warning: ignoring {}: {}", display_path(*file), *why));
        return;
    }
    std::string text;
    char buffer[4096];
    // A read error ends the loop like end of file, keeping whatever was read.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;)
        text.append(buffer, n);
    // setenv below is called with overwrite 0, so a variable already in the environment keeps its
    // value, and a name repeated in the file keeps its first value.
    for (const auto& [name, value] : parse_dotenv(text)) {
        if (!dotenv_name_taken(name)) {
            print_err(fmt::format(
                "Warning: ignoring {} in {}: only ELASTIC_URL, ELASTIC_INDEX, CORVEL_OCR_LANG, "
                "CORVEL_TESSERACT_PATH and CORVEL_PDFTOPPM_PATH are read",
                name, display_path(*file)));
            continue;
        }
        ::setenv(name.c_str(), value.c_str(), 0);
    }
}

}  // namespace corvel
