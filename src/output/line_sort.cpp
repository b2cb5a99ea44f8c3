#include "output/line_sort.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <queue>
#include <utility>
#include <vector>

#include "output/buffered_writer.h"

namespace corvel {

namespace fs = std::filesystem;

void append_key_field(std::string& key, std::string_view field) {
    // NUL ends a field ("\0\1"), and a NUL inside one is "\0\xff": the end
    // of a field sorts below every byte that could continue it.
    for (char c : field) {
        key.push_back(c);
        if (c == '\0') key.push_back('\xff');
    }
    key.push_back('\0');
    key.push_back('\1');
}

namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

struct LineBuffer {
    char* data = nullptr;
    std::size_t capacity = 0;
    ~LineBuffer() { std::free(data); }
};

class LineReader {
public:
    static Result<LineReader> open(const fs::path& path) {
        File file(std::fopen(path.c_str(), "rb"));
        if (!file) return errno_error(errno);
        // Large reads: sorting streams whole outputs more than once.
        std::setvbuf(file.get(), nullptr, _IOFBF, 1u << 20);
        return LineReader(std::move(file));
    }

    // The next line without its newline, or nothing at the end. `offset`
    // is where the line began.
    std::optional<std::string_view> next() {
        const ssize_t n = ::getline(&buffer_->data, &buffer_->capacity, file_.get());
        if (n < 0) return std::nullopt;
        start_ = offset_;
        offset_ += static_cast<std::uint64_t>(n);
        std::size_t length = static_cast<std::size_t>(n);
        if (length > 0 && buffer_->data[length - 1] == '\n') --length;
        return std::string_view(buffer_->data, length);
    }
    std::uint64_t line_start() const { return start_; }
    bool failed() const { return std::ferror(file_.get()) != 0; }
    std::FILE* file() { return file_.get(); }

private:
    explicit LineReader(File file)
        : file_(std::move(file)), buffer_(std::make_unique<LineBuffer>()) {}

    File file_;
    std::unique_ptr<LineBuffer> buffer_;
    std::uint64_t offset_ = 0, start_ = 0;
};

Error read_error(const fs::path& path) {
    return make_error(ErrorKind::io, fmt::format("cannot read {}", path.string()));
}

// Whether the lines of the region are in key order already.
Result<bool> in_order(const fs::path& source, std::uint64_t ordered_bytes, const LineKey& key) {
    auto reader = LineReader::open(source);
    if (!reader) return reader.failure();
    std::optional<std::string> previous;
    while (auto line = reader->next()) {
        if (reader->line_start() >= ordered_bytes) break;
        std::string k = key(*line);
        if (previous && k < *previous) return false;
        previous = std::move(k);
    }
    if (reader->failed()) return read_error(source);
    return true;
}

struct Entry {
    std::string key;
    std::string line;
};

Status write_line(BufferedWriter& out, std::string_view line) {
    if (auto st = out.write(line); !st) return st;
    return out.write("\n");
}

// Merges sorted runs; on equal keys the earlier run goes first, which keeps
// the sort stable.
Status merge_runs(const std::vector<fs::path>& runs, const LineKey& key, BufferedWriter& out) {
    std::vector<LineReader> readers;
    readers.reserve(runs.size());
    for (const fs::path& run : runs) {
        auto reader = LineReader::open(run);
        if (!reader) return reader.failure();
        readers.push_back(std::move(reader).value());
    }
    struct Head {
        std::string key;
        std::size_t run;
    };
    auto later = [](const Head& a, const Head& b) {
        return a.key != b.key ? a.key > b.key : a.run > b.run;
    };
    std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
    std::vector<std::string> current(readers.size());
    auto advance = [&](std::size_t i) {
        if (auto line = readers[i].next()) {
            current[i].assign(*line);
            heads.push(Head{key(current[i]), i});
        }
    };
    for (std::size_t i = 0; i < readers.size(); ++i) advance(i);
    while (!heads.empty()) {
        const std::size_t i = heads.top().run;
        heads.pop();
        if (auto st = write_line(out, current[i]); !st) return st;
        advance(i);
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
        if (readers[i].failed()) return read_error(runs[i]);
    }
    return {};
}

// Removes the spilled runs however the sort ends.
struct RunFiles {
    std::vector<fs::path> paths;
    ~RunFiles() {
        for (const fs::path& p : paths) {
            std::error_code ec;
            fs::remove(p, ec);
        }
    }
};

}  // namespace

Result<bool> sort_lines(const fs::path& source, std::uint64_t ordered_bytes, const fs::path& target,
                        const LineKey& key, const LineSortOptions& options) {
    // A key costs a parse of its line. A region that fits in memory is read
    // once: its keys tell whether it is in order already, and if not, the
    // lines are at hand to sort. A larger one is checked first, so an
    // output already in order is never copied to spilled runs.
    std::error_code ec;
    const std::uint64_t region = std::min<std::uint64_t>(fs::file_size(source, ec), ordered_bytes);
    const bool checked_first = ec || region > options.memory_budget / 4;
    if (checked_first) {
        auto sorted = in_order(source, ordered_bytes, key);
        if (!sorted) return sorted.failure();
        if (*sorted) return false;
    }

    auto reader = LineReader::open(source);
    if (!reader) return reader.failure();
    std::optional<BufferedWriter> out;
    auto open_target = [&]() -> Status {
        if (out) return {};
        auto created = BufferedWriter::create(target);
        if (!created) return created.failure();
        out.emplace(std::move(created).value());
        return {};
    };

    RunFiles runs;
    std::vector<Entry> entries;
    std::size_t held = 0;
    auto sort_entries = [&] {
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.key < b.key; });
    };
    auto spill = [&]() -> Status {
        if (auto st = open_target(); !st) return st;
        sort_entries();
        const fs::path path =
            options.scratch_dir / fmt::format("sort-run-{:04}.jsonl", runs.paths.size());
        runs.paths.push_back(path);
        auto run = BufferedWriter::create(path);
        if (!run) return run.failure();
        for (const Entry& e : entries) {
            if (auto st = write_line(*run, e.line); !st) return st;
        }
        if (auto st = run->flush(); !st) return st;
        entries.clear();
        held = 0;
        return {};
    };

    std::optional<std::string> tail_line;
    bool ordered = true;
    while (auto line = reader->next()) {
        if (reader->line_start() >= ordered_bytes) {
            tail_line.emplace(*line);
            break;
        }
        Entry e{key(*line), std::string(*line)};
        if (!entries.empty() && e.key < entries.back().key) ordered = false;
        held += e.key.size() + e.line.size() + sizeof(Entry);
        entries.push_back(std::move(e));
        if (held >= options.memory_budget) {
            if (auto st = spill(); !st) return st.failure();
        }
    }
    if (reader->failed()) return read_error(source);

    if (runs.paths.empty()) {
        if (ordered && !checked_first) return false;
        if (auto st = open_target(); !st) return st.failure();
        sort_entries();
        for (const Entry& e : entries) {
            if (auto st = write_line(*out, e.line); !st) return st.failure();
        }
    } else {
        if (!entries.empty()) {
            if (auto st = spill(); !st) return st.failure();
        }
        if (auto st = merge_runs(runs.paths, key, *out); !st) return st.failure();
    }

    // What follows the ordered part is copied as it stands.
    if (tail_line) {
        if (auto st = write_line(*out, *tail_line); !st) return st.failure();
        while (auto line = reader->next()) {
            if (auto st = write_line(*out, *line); !st) return st.failure();
        }
        if (reader->failed()) return read_error(source);
    }
    if (auto st = out->flush(); !st) return st.failure();
    return true;
}

}  // namespace corvel
