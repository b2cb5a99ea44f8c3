// The .env loader: fills environment variables that are not already set from
// the first `.env` file found in the working directory or one of its
// ancestors. Hand-written: the format is a handful of rules and no Debian
// package provides a C++ loader.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel {

// Parses .env text into (name, value) pairs in file order. Lines are
// `NAME=value`, optionally prefixed by `export `; blank lines and lines
// starting with '#' are skipped; values may be single-quoted (literal) or
// double-quoted (with \n, \t, \", \\ escapes); unquoted values end at " #".
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Why a .env with this status must not be read (a link is judged by what it
// points to), or nothing when it can be trusted: a regular file owned by
// `user` or root that neither group nor others may write.
std::optional<std::string> dotenv_distrust(const struct stat& st, uid_t user);

// ELASTIC_URL, ELASTIC_INDEX and CORVEL_*: the only names taken from a .env.
bool dotenv_name_taken(std::string_view name);

// Loads the first .env found from the working directory upwards; a missing
// or unreadable file is ignored, an untrusted one is skipped with a warning,
// as is every variable that is not one of ours. Variables already set keep
// their values.
void load_dotenv();

}  // namespace corvel
