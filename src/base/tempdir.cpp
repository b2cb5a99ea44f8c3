/*
 * Creates and deletes scratch directories. TempDir owns one path and deletes the tree when
 * destroyed or reassigned; create_container_temp_dir makes the root, then a fresh randomly named
 * child of it. TempDirRegistry keeps directories under numeric keys with a count of pending users.
 * On the last release it hands the directory to a DirRemover, whose thread deletes queued
 * directories in order, or deletes it itself when it has none.
 */
#include "base/tempdir.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "base/console.h"
#include "base/paths.h"

namespace corvel {

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    // Self-assignment is skipped so the directory being kept is not deleted; otherwise the
    // directory held so far is deleted first.
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

void TempDir::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    // Errors are ignored and path_ is cleared, so a second call or the destructor does nothing.
    std::filesystem::remove_all(path_, ec);
    path_.clear();
}

std::filesystem::path TempDir::release() {
    std::filesystem::path p = std::move(path_);
    // A moved-from path is not guaranteed empty; clearing it keeps the destructor from deleting
    // what was handed out.
    path_.clear();
    return p;
}

namespace {
std::filesystem::path& configured_temp_root() {
    static std::filesystem::path root;
    return root;
}
}  // namespace

void set_temp_root(std::filesystem::path root) { configured_temp_root() = std::move(root); }

std::filesystem::path temp_root() {
    if (!configured_temp_root().empty()) return configured_temp_root();
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return "temp";
    return cwd / "temp";
}

Result<std::filesystem::path> create_unique_dir(const std::filesystem::path& parent,
                                                std::string_view prefix, std::size_t random_length,
                                                std::string_view suffix) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::filesystem::path base = parent;
    if (base.is_relative()) {
        std::error_code ec;
        std::filesystem::path cwd = std::filesystem::current_path(ec);
        if (ec) return make_error(ec.message());
        base = cwd / base;
    }
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // sizeof counts the terminating NUL, so the top index 61 picks among the 62 letters and
    // digits.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    for (int attempt = 0; attempt < 65536; ++attempt) {
        std::string name(prefix);
        for (std::size_t i = 0; i < random_length; ++i) name.push_back(alphabet[pick(rng)]);
        name.append(suffix);
        std::filesystem::path candidate = base / name;
        // Only this user may look inside: scratch space holds unpacked
        // documents and attachments.
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        // EEXIST means the name is taken and is retried with new random characters; any other
        // error ends the search.
        if (errno != EEXIST) return make_error(std::strerror(errno));
    }
    return make_error("too many temporary files exist");
}

Result<TempDir> create_container_temp_dir() {
    std::filesystem::path root = temp_root();
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec)
        return make_error(
            fmt::format("temp root create error {}: {}", display_path(root), ec.message()));
    // Yields e.g. root/corvel-aB3xZ9, six characters drawn from the 62-symbol alphabet.
    auto dir = create_unique_dir(root, "corvel-", 6, "");
    if (!dir) return dir.failure_with_prefix("tempdir create error: ");
    return TempDir(std::move(dir).value());
}

void TempDirRegistry::register_dir(std::uint64_t key, std::uint64_t pending, TempDir dir) {
    // Replacing an entry drops (deletes) the old directory.
    entries_.insert_or_assign(key, Entry{pending, std::move(dir)});
}

void TempDirRegistry::release(std::uint64_t key, bool verbose) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    // With pending 3, the first two releases only count down; the third removes the entry and
    // deletes the directory. An unknown key is ignored.
    if (it->second.pending > 1) {
        --it->second.pending;
        return;
    }
    TempDir dir = std::move(it->second.dir);
    entries_.erase(it);
    std::string shown = display_path(dir.path());
    if (remover_ != nullptr) {
        remover_->remove(std::move(dir));
    } else {
        dir.remove();
    }
    if (verbose) print_err(fmt::format("Cleaned temp dir {}", shown));
}

DirRemover::DirRemover() {
    try {
        thread_ = std::thread([this] {
            while (auto dir = queue_.receive()) dir->remove();
        });
    } catch (const std::system_error&) {
        queue_.close();  // no thread: remove() deletes at once
    }
}

DirRemover::~DirRemover() {
    queue_.close();
    if (thread_.joinable()) thread_.join();
}

void DirRemover::remove(TempDir dir) {
    // Without the thread the queue is closed and drops the directory, which
    // deletes it here.
    (void)queue_.send(std::move(dir));
}

std::uint64_t TempDirRegistry::next_key() {
    const std::uint64_t key = next_key_;
    // The counter stops at UINT64_MAX rather than wrapping to 0, so that last key can be handed
    // out more than once.
    if (next_key_ != UINT64_MAX) ++next_key_;
    return key;
}

}  // namespace corvel
