/*
 * Turns an ItemDocument into the JSON body of a bulk request, builds the action line that precedes
 * it, and reads a bulk response back into per-document failures. document_value nests the values
 * built by metadata_value, headers_value and calendar_value, where optional metadata fields get a
 * key only when they hold something. evaluate_bulk_response walks "items" by position, so each
 * failure's position indexes the request's documents. report_failures then groups failures by key
 * and pairs up to six samples with the file path at the same position.
 */
#include "elastic/bulk.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/unicode.h"
#include "elastic/date_adjust.h"

namespace corvel {

namespace {

using json = nlohmann::json;

json calendar_value(const CalendarInfo& c) {
    return json{{"start", c.start},
                {"end", c.end},
                {"location", c.location},
                {"organizer", c.organizer},
                {"attendees", c.attendees},
                {"recurrence", c.recurrence},
                {"timezone", c.timezone},
                {"all_day", c.all_day},
                {"busy_status", c.busy_status},
                {"categories", c.categories},
                {"meeting_url", c.meeting_url}};
}

json headers_value(const MailHeaders& h) {
    json date = nullptr;
    // The key is always present; an empty or unparsable header date becomes null rather than the
    // raw text.
    if (auto normalized = normalize_header_date(h.date)) date = std::move(*normalized);
    json v{{"from", h.from},
           {"to", h.to},
           {"cc", h.cc},
           {"bcc", h.bcc},
           {"subject", h.subject},
           {"date", std::move(date)},
           {"message_id", h.message_id},
           {"in_reply_to", h.in_reply_to},
           {"references", h.references}};
    // Without names the four name keys are absent, not empty arrays.
    if (h.has_names()) {
        v["from_name"] = h.from_name;
        v["to_names"] = h.to_names;
        v["cc_names"] = h.cc_names;
        v["bcc_names"] = h.bcc_names;
    }
    return v;
}

json metadata_value(const ItemMetadata& m) {
    json v{{"item_type", m.item_type},
           {"headers", headers_value(m.headers)},
           {"ocr_applied", m.ocr_applied},
           {"document_md5", m.document_md5}};
    // Each optional field is written when it holds a value, so a held zero such as depth 0 still
    // gets its key; only an unset field is left out.
    if (m.calendar) v["calendar"] = calendar_value(*m.calendar);
    if (!m.chunks.empty()) v["chunks"] = m.chunks;
    if (m.schema_version) v["schema_version"] = *m.schema_version;
    if (m.lineage_id) v["lineage_id"] = *m.lineage_id;
    if (m.lineage_root_id) v["lineage_root_id"] = *m.lineage_root_id;
    if (!m.lineage_path.empty()) v["lineage_path"] = m.lineage_path;
    if (m.container_parent_id) v["container_parent_id"] = *m.container_parent_id;
    if (m.relationship_type) v["relationship_type"] = *m.relationship_type;
    if (m.depth) v["depth"] = *m.depth;
    if (m.dedupe_key) v["dedupe_key"] = *m.dedupe_key;
    if (m.duplicate_of) v["duplicate_of"] = *m.duplicate_of;
    if (m.language) v["language"] = *m.language;
    if (m.language_confidence) v["language_confidence"] = *m.language_confidence;
    if (m.family_id) v["family_id"] = *m.family_id;
    return v;
}

// The ellipsis is added only when truncate_chars gave back fewer bytes than it received, so a text
// within the limit is returned unchanged.
std::string cut(std::string_view text, std::size_t chars) {
    std::string out = truncate_chars(text, chars);
    if (out.size() < text.size()) out += "...";
    return out;
}

}  // namespace

json document_value(const ItemDocument& d) {
    // Starts as an empty array so a document without attachments gets [] rather than null.
    json attachments = json::array();
    for (const AttachmentInfo& a : d.attachments) {
        json v{{"filename", a.filename},
               {"size", a.size},
               {"content_type", a.content_type},
               {"path", a.path}};
        if (!a.original_filename.empty()) v["original_filename"] = a.original_filename;
        attachments.push_back(std::move(v));
    }
    return json{
        {"content", d.content},
        {"metadata", metadata_value(d.metadata)},
        {"source", json{{"file_path", d.source.file_path}, {"folder_path", d.source.folder_path}}},
        {"attachments", std::move(attachments)},
        {"parent_id", d.parent_id},
        {"thread_id", d.thread_id}};
}

// nlohmann::json sorts object keys, so "_id" is dumped before "_index"; dump() without an indent
// gives the single compact line the bulk format needs.
std::string action_line(std::string_view index, const std::optional<std::string>& id) {
    json target{{"_index", index}};
    if (id) target["_id"] = *id;
    return json{{"index", std::move(target)}}.dump();
}

BulkEvaluation evaluate_bulk_response(const json& response, std::size_t n) {
    BulkEvaluation e;
    // An answer counts a document as indexed only when it has an entry for
    // it: "{}" or an empty "items" from a broken proxy indexes nothing.
    const auto items = response.is_object() ? response.find("items") : response.end();
    // Payload-level failures are neither retryable nor sampled, and one is recorded for each of
    // the n documents.
    if (!response.is_object() || items == response.end() || !items->is_array()) {
        e.failed_items = n;
        for (std::size_t j = 0; j < n; ++j)
            e.failures.push_back({j, "invalid_bulk_items_payload", false, false});
        return e;
    }
    // Adds a failure for each position from the end of "items" up to n; when "items" has n or more
    // entries it adds nothing.
    auto missing = [&] {
        for (std::size_t j = items->size(); j < n; ++j) {
            ++e.failed_items;
            e.failures.push_back({j, "missing_bulk_index_result", false, false});
        }
    };
    auto errors = response.find("errors");
    // When "errors" is absent, not a boolean or false, the entries themselves are not inspected;
    // only the shortfall counts. Example: n = 3, two items, "errors": false gives one failure, at
    // position 2.
    if (errors == response.end() || !errors->is_boolean() || !errors->get<bool>()) {
        missing();
        return e;
    }
    // Only the "index" action is read; an element holding any other key counts as a missing
    // result.
    for (std::size_t j = 0; j < items->size(); ++j) {
        const json& element = (*items)[j];
        const json* r = nullptr;
        if (element.is_object()) {
            if (auto it = element.find("index"); it != element.end()) r = &*it;
        }
        // An "index" entry that is not an object has no usable fields and is
        // read like an empty one.
        if (!r) {
            ++e.failed_items;
            e.failures.push_back({j, "missing_bulk_index_result", false, false});
            continue;
        }
        // A status that is absent, not an integer or negative stays 500, so the entry fails and is
        // retryable.
        std::uint64_t status = 500;
        const json* error = nullptr;
        if (r->is_object()) {
            // The sign test keeps get<std::uint64_t> from being applied to a negative value.
            if (auto it = r->find("status");
                it != r->end() && it->is_number_integer() &&
                (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
                status = it->get<std::uint64_t>();
            }
            if (auto it = r->find("error"); it != r->end()) error = &*it;
        }
        // Success needs both a status of 299 or below and no "error" key at all; an "error" of any
        // type, null included, fails the entry.
        if (status <= 299 && !error) continue;
        ++e.failed_items;
        std::string type = "unknown_error";
        std::string reason;
        // Type and reason are taken only from an object error with string fields; otherwise the
        // key carries "unknown_error" and no reason.
        if (error && error->is_object()) {
            if (auto t = error->find("type"); t != error->end() && t->is_string())
                type = t->get<std::string>();
            if (auto why = error->find("reason"); why != error->end() && why->is_string()) {
                reason = cut(why->get_ref<const std::string&>(), 240);
            }
        }
        // Example: "status=400 type=mapper_parsing_exception reason=failed to parse". Entries
        // merge in report_failures only when this whole text is equal.
        std::string key = reason.empty()
                              ? fmt::format("status={} type={}", status, type)
                              : fmt::format("status={} type={} reason={}", status, type, reason);
        e.failures.push_back(
            {j, std::move(key), status == 429 || (status >= 500 && status <= 599), true});
    }
    // Runs after the loop as well, so documents beyond a short "items" array are still counted.
    missing();
    return e;
}

// std::map yields the keys in byte order, and stable_sort by falling count keeps that order among
// ties. Example: a×1, b×2, c×1 gives "[2x] b | [1x] a | [1x] c".
FailureReport report_failures(const std::vector<BulkFailure>& failures,
                              const std::vector<std::string_view>& file_paths) {
    FailureReport report;
    std::map<std::string, std::uint64_t> counts;
    for (const BulkFailure& f : failures) {
        ++counts[f.key];
        // Unsampled failures still count toward the reasons, but samples come only from sampled
        // ones, in failure order, and stop after six.
        if (f.sampled && report.samples.size() < 6) {
            std::string_view doc =
                f.position < file_paths.size() ? file_paths[f.position] : "<unknown>";
            report.samples.push_back(fmt::format("doc={} {}", doc, f.key));
        }
    }
    std::vector<std::pair<std::string, std::uint64_t>> ordered(counts.begin(), counts.end());
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [key, count] : ordered) {
        if (!report.reasons.empty()) report.reasons += " | ";
        report.reasons += fmt::format("[{}x] {}", count, key);
    }
    return report;
}

}  // namespace corvel
