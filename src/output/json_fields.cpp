#include "output/json_fields.h"

#include <functional>
#include <nlohmann/json.hpp>

namespace corvel {

namespace {

using Json = nlohmann::json;

// Follows the parse event by event, keeping only the values of the names
// asked for at depth one (top level) or two (inside a top-level object).
class Reader final : public nlohmann::json_sax<Json> {
public:
    using Match = std::function<std::string*(std::string_view parent, std::string_view name)>;
    using Reset = std::function<void(std::string_view parent)>;
    Reader(Match match, Reset reset) : match_(std::move(match)), reset_(std::move(reset)) {}

    bool object = false;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& value) override {
        if (target_ != nullptr) *target_ = std::move(value);
        target_ = nullptr;
        return true;
    }
    bool start_object(std::size_t) override {
        if (depth_ == 0) object = true;
        // Fields of this object are looked up under the key it stands at.
        if (depth_ == 1) parent_ = std::move(last_key_);
        return open();
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        if (depth_ == 1) parent_.clear();
        return open();
    }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        target_ = nullptr;
        if (depth_ == 1) {
            target_ = match_({}, name);
            // A repeated name replaces the whole value, fields and all.
            if (!name.empty()) reset_(name);
            last_key_ = name;
        } else if (depth_ == 2 && !parent_.empty()) {
            target_ = match_(parent_, name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // A value that is no string leaves its field empty.
    bool scalar() {
        if (target_ != nullptr) target_->clear();
        target_ = nullptr;
        return true;
    }
    bool open() {
        scalar();
        ++depth_;
        return true;
    }
    bool close() {
        if (--depth_ == 1) parent_.clear();
        return true;
    }

    Match match_;
    Reset reset_;
    int depth_ = 0;
    std::string* target_ = nullptr;
    std::string parent_, last_key_;
};

}  // namespace

JsonFields::JsonFields(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        const std::size_t dot = name.find('.');
        if (dot == std::string_view::npos) {
            names_.push_back({{}, std::string(name)});
        } else {
            names_.push_back({std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))});
        }
    }
    values_.resize(names_.size());
}

bool JsonFields::read(std::string_view line) {
    for (std::string& value : values_) value.clear();
    Reader reader(
        [this](std::string_view parent, std::string_view name) -> std::string* {
            for (std::size_t i = 0; i < names_.size(); ++i) {
                if (names_[i].name == name && names_[i].parent == parent) return &values_[i];
            }
            return nullptr;
        },
        [this](std::string_view parent) {
            for (std::size_t i = 0; i < names_.size(); ++i) {
                if (names_[i].parent == parent) values_[i].clear();
            }
        });
    const bool parsed = Json::sax_parse(line, &reader);
    if (!parsed || !reader.object) {
        for (std::string& value : values_) value.clear();
        return false;
    }
    return true;
}

}  // namespace corvel
