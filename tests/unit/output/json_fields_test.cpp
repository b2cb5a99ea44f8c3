#include "output/json_fields.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvel {
namespace {

// What a parsed document says of the same fields: a string's value, or
// empty when the field is missing, holds something else, or the line is no
// object.
std::vector<std::string> parsed_fields(const std::string& line) {
    const nlohmann::json doc = nlohmann::json::parse(line, nullptr, false);
    auto text = [](const nlohmann::json& object, const char* name) {
        if (!object.is_object()) return std::string();
        auto it = object.find(name);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const nlohmann::json meta =
        doc.is_object() && doc.contains("meta") ? doc["meta"] : nlohmann::json();
    return {text(doc, "id"), text(doc, "kind"), text(meta, "file")};
}

TEST(JsonFields, ReadsWhatAParsedDocumentHolds) {
    const std::vector<std::string> lines = {
        R"({"id":"a1","kind":"item","meta":{"file":"x/y.pst"}})",
        R"({"kind":"item","id":"a\"b\u00e9","other":[1,{"id":"inner"}],"meta":{}})",
        // Names below the level asked for, or under another parent.
        R"({"x":{"id":"deep","meta":{"file":"no"}},"meta":{"x":{"file":"no"}},"file":"top"})",
        // A value that is no string, and a repeated name (the last counts).
        R"({"id":7,"kind":null,"meta":[{"file":"in an array"}]})",
        R"({"id":"first","id":"second","kind":"a","kind":{"k":"v"}})",
        R"({"meta":{"file":"one"},"meta":"text"})",
        R"({"id":"a","":"b","kind":"c"})",
        // Not an object, or not JSON at all.
        R"(["id","a"])",
        R"("id")",
        R"({"id":"cut)",
        "",
        R"({"id":"a"} trailing)",
    };
    JsonFields fields{"id", "kind", "meta.file"};
    for (const std::string& line : lines) {
        fields.read(line);
        const std::vector<std::string> expected = parsed_fields(line);
        EXPECT_EQ(fields[0], expected[0]) << line;
        EXPECT_EQ(fields[1], expected[1]) << line;
        EXPECT_EQ(fields[2], expected[2]) << line;
    }
    EXPECT_TRUE(fields.read(R"({"id":"a"})"));
    EXPECT_FALSE(fields.read(R"(["id"])"));
    EXPECT_FALSE(fields.read(R"({"id":"a")"));
    EXPECT_EQ(fields[0], "");
}

}  // namespace
}  // namespace corvel
