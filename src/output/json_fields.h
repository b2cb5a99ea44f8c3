// A few string fields of one JSON object, read without building the
// document. The end-of-run sort, duplicate marking, a resumed run and an
// update look at two or three fields of every line of the manifest, the
// report and the chunk export; building each line whole cost those passes
// most of their time. Lines are validated whole (simdjson, which also keeps
// the passes from costing more than writing the lines did).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class JsonFields {
public:
    // Top-level names, or "parent.name" for a field of a top-level object.
    JsonFields(std::initializer_list<std::string_view> names);
    ~JsonFields();
    JsonFields(JsonFields&&) noexcept;
    JsonFields& operator=(JsonFields&&) noexcept;

    // Reads `line`; false when it is no JSON object. A field that is
    // missing or holds no string reads as empty; a repeated one counts with
    // its last value, as a parsed document keeps it.
    bool read(std::string_view line);

    // The value of the i-th name, as last read.
    const std::string& operator[](std::size_t i) const { return values_[i]; }

private:
    struct Name {
        std::string parent, name;
    };
    // The value of `name` below `parent` (empty: at the top), if asked for.
    std::string* field(std::string_view parent, std::string_view name);

    struct Parser;
    std::vector<Name> names_;
    std::vector<std::string> values_;
    std::unique_ptr<Parser> parser_;
};

}  // namespace corvel
