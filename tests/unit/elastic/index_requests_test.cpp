// How a bulk delete's answer is read: documents gone, or never there, are
// deleted; everything else is a failure that names the id and the reason.
#include "elastic/index_requests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel {
namespace {

using json = nlohmann::json;

json item(int status, const char* result, const char* error_type = nullptr,
          const char* reason = nullptr) {
    json r = {{"_index", "corvel-items"}, {"status", status}};
    if (result) r["result"] = result;
    if (error_type) {
        r["error"] = {{"type", error_type}};
        if (reason) r["error"]["reason"] = reason;
    }
    return {{"delete", r}};
}

TEST(DeleteFailures, EachAnswerIsReadPerDocument) {
    const std::vector<std::string> ids = {"a", "b", "c"};
    struct Case {
        const char* what;
        json response;
        std::vector<std::string> expected;
    } cases[] = {
        {"no errors", {{"errors", false}, {"items", json::array()}}, {}},
        {"deleted and not found",
         {{"errors", true},
          {"items", {item(200, "deleted"), item(404, "not_found"), item(200, "deleted")}}},
         {}},
        {"refused, a 404 with an error, a status that is no number",
         {{"errors", true},
          {"items",
           {item(403, nullptr, "cluster_block_exception", "index blocked"),
            item(404, nullptr, "index_not_found_exception"),
            {{"delete", {{"status", "x"}, {"error", {{"type", "odd"}}}}}}}}},
         {"id=a status=403 type=cluster_block_exception reason=index blocked",
          "id=b status=404 type=index_not_found_exception", "id=c status=500 type=odd"}},
        {"fewer items than ids, an index result in place of a delete",
         {{"errors", true}, {"items", {item(200, "deleted"), {{"index", {{"status", 201}}}}}}},
         {"id=b missing_bulk_delete_result", "id=c missing_bulk_delete_result"}},
        {"no errors flag", json::object(), {"id=a no_result", "id=b no_result", "id=c no_result"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(delete_failures(c.response, ids), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace corvel
