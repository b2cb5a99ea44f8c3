#include "main/discovery.h"

#include "base/path_patterns.h"
#include "base/paths.h"
#include "base/walk.h"
#include "pipeline/formats.h"

namespace corvel {

namespace fs = std::filesystem;

namespace {

bool is_inside(const fs::path& file, const fs::path& dir) {
    auto f = file.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
        if (d->empty()) continue;  // a trailing separator
        if (f == file.end() || *f != *d) return false;
    }
    return true;
}

}  // namespace

OutputPlace output_place(const fs::path& input, const fs::path& output) {
    std::error_code ec1, ec2;
    const fs::path in_real = fs::weakly_canonical(input, ec1);
    const fs::path out_real = fs::weakly_canonical(output, ec2);
    if (ec1 || ec2) return OutputPlace::apart;
    const fs::path rel = out_real.lexically_relative(in_real);
    if (rel == ".") return OutputPlace::same;
    if (!rel.empty() && *rel.begin() != "..") return OutputPlace::inside_input;
    return OutputPlace::apart;
}

std::string pattern_reason(const RunConfig& config, const FoundFile& found) {
    const bool included = passes_patterns({found.pattern_path}, config.include_patterns, {},
                                          files_held(found.extension));
    return included ? "pattern: left out by --exclude" : "pattern: not matched by --include";
}

void discover_files(const RunConfig& config, const fs::path& output_root,
                    const std::function<void(FoundFile&&)>& taken,
                    const std::function<void(const FoundFile&, NotTaken)>& not_taken,
                    const UnreadableDir& unreadable, bool report) {
    const fs::path input = config.input_dir;
    // An output directory inside the input is this program's own writing:
    // reading it back would grow every run by the last one's results.
    std::optional<fs::path> own_output;
    {
        std::error_code ec1, ec2;
        const fs::path in_real = fs::weakly_canonical(input, ec1);
        const fs::path out_real = fs::weakly_canonical(output_root, ec2);
        if (!ec1 && !ec2) {
            const fs::path rel = out_real.lexically_relative(in_real);
            if (!rel.empty() && *rel.begin() != ".." && rel != ".") own_output = input / rel;
        }
    }
    auto on_unreadable = [&unreadable, report](const fs::path& dir, const std::error_code& error) {
        if (report) report_unreadable_directory(dir, error);
        if (unreadable) unreadable(dir, error);
    };
    walk_files(
        input,
        [&](const fs::path& file) {
            FoundFile found;
            found.path = file;
            const fs::path rel = file.lexically_relative(input);
            if (file == input) {
                found.pattern_path = path_text(file.filename());
            } else if (rel.empty() || *rel.begin() == "..") {
                found.rel_text = path_text(file);
                found.pattern_path = found.rel_text;
            } else {
                found.rel_text = path_text(rel);
                found.pattern_path = found.rel_text;
            }
            found.extension = lower_extension(file);
            if (own_output && is_inside(file, *own_output)) {
                not_taken(found, NotTaken::own_output);
            } else if (!passes_patterns({found.pattern_path}, config.include_patterns,
                                        config.exclude_patterns, files_held(found.extension))) {
                not_taken(found, NotTaken::by_pattern);
            } else if (!is_supported_extension(found.extension)) {
                not_taken(found, NotTaken::unsupported);
            } else {
                taken(std::move(found));
            }
        },
        on_unreadable);
}

}  // namespace corvel
