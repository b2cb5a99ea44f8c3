/*
 * Pulls selected string fields out of one JSON line with the simdjson DOM parser, filling a vector
 * of values that runs parallel to the names given at construction. The constructor splits each
 * "parent.name" into a (parent, name) pair. Each `read` clears all values, parses the line, then
 * walks the top-level members: it assigns matching top-level names and goes one level into object
 * members for nested names. The simdjson parser sits behind a pointer and is reused for every line
 * read through the same object.
 */
#include "output/json_fields.h"

#include <simdjson.h>

namespace corvel {

struct JsonFields::Parser {
    simdjson::dom::parser parser;
};

JsonFields::JsonFields(std::initializer_list<std::string_view> names)
    : parser_(std::make_unique<Parser>()) {
    for (std::string_view name : names) {
        // Splits at the first dot only: "a.b.c" gives parent "a" and name "b.c", which matches a
        // member literally named "b.c" inside "a".
        const std::size_t dot = name.find('.');
        if (dot == std::string_view::npos) {
            names_.push_back({{}, std::string(name)});
        } else {
            names_.push_back({std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))});
        }
    }
    // Index i of `values_` belongs to index i of `names_`, which is what `operator[]` relies on.
    values_.resize(names_.size());
}

JsonFields::~JsonFields() = default;
JsonFields::JsonFields(JsonFields&&) noexcept = default;
JsonFields& JsonFields::operator=(JsonFields&&) noexcept = default;

// A linear search, returning the first match. If a name was given twice, only its first index is
// ever filled.
std::string* JsonFields::field(std::string_view parent, std::string_view name) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (names_[i].name == name && names_[i].parent == parent) return &values_[i];
    }
    return nullptr;
}

bool JsonFields::read(std::string_view line) {
    // Clearing first means a field missing from this line reads empty instead of keeping the
    // previous line's value.
    for (std::string& value : values_) value.clear();
    // A value that is no string leaves its field empty.
    auto take = [](std::string* target, simdjson::dom::element value) {
        if (target == nullptr) return;
        std::string_view text;
        if (value.get_string().get(text) == simdjson::SUCCESS) {
            target->assign(text);
        } else {
            target->clear();
        }
    };
    simdjson::dom::object object;
    // The parser copies the line into its own padded buffer.
    if (parser_->parser.parse(line.data(), line.size()).get_object().get(object) !=
        simdjson::SUCCESS) {
        for (std::string& value : values_) value.clear();
        return false;
    }
    for (const simdjson::dom::key_value_pair member : object) {
        // A repeated name replaces the whole value, fields and all.
        if (!member.key.empty()) {
            for (std::size_t i = 0; i < names_.size(); ++i) {
                if (names_[i].parent == member.key) values_[i].clear();
            }
        }
        take(field({}, member.key), member.value);
        simdjson::dom::object inner;
        // A member with an empty key is not descended into, since its children would be looked up
        // as top-level fields.
        if (member.key.empty() || member.value.get_object().get(inner) != simdjson::SUCCESS) {
            continue;
        }
        for (const simdjson::dom::key_value_pair nested : inner) {
            take(field(member.key, nested.key), nested.value);
        }
    }
    return true;
}

}  // namespace corvel
