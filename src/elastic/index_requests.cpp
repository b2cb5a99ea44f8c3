#include "elastic/index_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/console.h"
#include "elastic/indexer.h"

namespace corvel {

std::optional<std::string> elastic_preflight(const std::string& base_url, const std::string& index,
                                             HttpLimits limits) {
    HttpClient client(limits);
    const std::string root = base_url + "/";
    auto answer = client.send({"GET", root, {}, {}});
    if (!answer) return fmt::format("{} ({})", answer.error(), mask_url(root));
    if (answer->status >= 300)
        return fmt::format("HTTP {} from {}", answer->status, mask_url(root));

    const std::string index_url = base_url + "/" + index;
    const std::string shown = mask_url(index_url);
    auto check = client.send({"HEAD", index_url, {}, {}});
    if (!check)
        return fmt::format("Elasticsearch index check transport error: {} ({})", check.error(),
                           shown);
    if (check->status < 300) return std::nullopt;
    if (check->status != 404) {
        if (check->status >= 400) {
            return fmt::format("Elasticsearch index check failed: HTTP {} from {} body={}",
                               check->status, shown, cut_body(check->body, 400));
        }
        return fmt::format("Elasticsearch index check failed: HTTP {} from {}", check->status,
                           shown);
    }

    auto create = client.send({"PUT", index_url, "application/json", "{}"});
    if (!create)
        return fmt::format("Elasticsearch index create transport error: {} ({})", create.error(),
                           shown);
    if (create->status >= 400) {
        return fmt::format("Elasticsearch index create failed: HTTP {} for {} body={}",
                           create->status, shown, cut_body(create->body, 400));
    }
    if (create->status >= 300) {
        return fmt::format("Elasticsearch index create failed: HTTP {} for {}", create->status,
                           shown);
    }
    return std::nullopt;
}

std::vector<std::string> delete_failures(const nlohmann::json& response,
                                         const std::vector<std::string>& ids) {
    std::vector<std::string> failures;
    const auto errors = response.find("errors");
    if (!response.is_object() || errors == response.end() || !errors->is_boolean()) {
        for (const std::string& id : ids) failures.push_back(fmt::format("id={} no_result", id));
        return failures;
    }
    if (!errors->get<bool>()) return failures;
    const auto items = response.find("items");
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (items == response.end() || !items->is_array() || i >= items->size() ||
            !(*items)[i].is_object() || !(*items)[i].contains("delete") ||
            !(*items)[i]["delete"].is_object()) {
            failures.push_back(fmt::format("id={} missing_bulk_delete_result", ids[i]));
            continue;
        }
        const nlohmann::json& r = (*items)[i]["delete"];
        const auto status_it = r.find("status");
        const long status =
            status_it != r.end() && status_it->is_number_integer() ? status_it->get<long>() : 500;
        const auto error = r.find("error");
        const bool has_error = error != r.end() && !error->is_null();
        // Not there to delete: what the delete was for.
        if (!has_error && ((status >= 200 && status < 300) || status == 404)) continue;
        std::string type = "unknown_error", reason;
        if (has_error && error->is_object()) {
            if (auto t = error->find("type"); t != error->end() && t->is_string()) type = *t;
            if (auto w = error->find("reason"); w != error->end() && w->is_string()) {
                reason = cut_body(w->get<std::string>(), 240);
            }
        }
        failures.push_back(
            reason.empty()
                ? fmt::format("id={} status={} type={}", ids[i], status, type)
                : fmt::format("id={} status={} type={} reason={}", ids[i], status, type, reason));
    }
    return failures;
}

namespace {

bool retryable(long status) { return status == 429 || (status >= 500 && status <= 599); }

}  // namespace

DeleteOutcome delete_documents(const ElasticSettings& settings,
                               const std::vector<std::string>& ids) {
    DeleteOutcome outcome;
    HttpClient client(settings.limits);
    const std::string url = settings.base_url + "/_bulk";
    const std::string shown = mask_url(url);
    const std::size_t batch =
        static_cast<std::size_t>(std::max<std::uint64_t>(settings.bulk_size, 1));
    for (std::size_t start = 0; start < ids.size(); start += batch) {
        const std::vector<std::string> part(
            ids.begin() + static_cast<std::ptrdiff_t>(start),
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), start + batch)));
        std::string body;
        for (const std::string& id : part) {
            nlohmann::json action;
            action["delete"]["_id"] = id;
            action["delete"]["_index"] = settings.index;
            body += action.dump();
            body += '\n';
        }
        std::string failed_request;
        for (unsigned attempt = 0;; ++attempt) {
            auto answer = client.send({"POST", url, "application/x-ndjson", body});
            const bool again =
                attempt < settings.max_retries && (!answer || retryable(answer->status));
            if (again) {
                std::this_thread::sleep_for(settings.backoff * (1LL << std::min(attempt, 20u)));
                continue;
            }
            if (!answer) {
                failed_request = fmt::format("transport: {} ({})", answer.error(), shown);
            } else if (answer->status >= 300) {
                failed_request = fmt::format("HTTP {} for {} body={}", answer->status, shown,
                                             cut_body(answer->body, 600));
            } else {
                const nlohmann::json parsed =
                    nlohmann::json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
                if (parsed.is_discarded()) {
                    failed_request = fmt::format("the answer from {} is not JSON", shown);
                } else {
                    std::vector<std::string> failures = delete_failures(parsed, part);
                    outcome.deleted += part.size() - failures.size();
                    for (std::string& f : failures) outcome.failures.push_back(std::move(f));
                }
            }
            break;
        }
        if (!failed_request.empty()) {
            outcome.failures.push_back(
                fmt::format("{} documents not deleted: {}", part.size(), failed_request));
        }
    }
    return outcome;
}

}  // namespace corvel
