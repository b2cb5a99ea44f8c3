/*
 * Writes one JSON object per line for each non-blank chunk of an ItemDocument, or for its whole
 * content when it has no chunks. export_item_chunks walks the chunks and builds the per-document
 * ItemFields only when the first line is due. Each line is serialised through a WriterSink by
 * write_chunk_line, and the newline is appended afterwards. rag_document_id picks the id that
 * every line of a document shares, using path_is_under to recognise files below the temporary
 * root.
 */
#include "output/rag_export.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "base/digest.h"
#include "base/unicode.h"
#include "output/json_text.h"

namespace corvel {

namespace {

// Everything of a line that is the same for all chunks of one document.
struct ItemFields {
    std::string document_id;
    std::string source_uri;
    // Unset when the trimmed subject is empty, so the line carries null rather than an empty
    // string.
    std::optional<std::string_view> title;
};

ItemFields item_fields(const ItemDocument& doc, const std::filesystem::path& temp_root) {
    ItemFields f;
    f.document_id = rag_document_id(doc, temp_root);
    if (!doc.source.file_path.empty()) {
        f.source_uri = "file://" + doc.source.file_path;
        for (char& c : f.source_uri) {
            if (c == '\\') c = '/';
        }
    }
    std::string_view title = trim_unicode(doc.metadata.headers.subject);
    if (!title.empty()) f.title = title;
    return f;
}

template <class Sink, class Text>
void write_nullable(Sink& sink, const std::optional<Text>& value) {
    if (value) {
        json::write_string(sink, *value);
    } else {
        sink.append("null");
    }
}

template <class Sink>
void write_chunk_line(Sink& sink, const ItemDocument& doc, const ItemFields& item,
                      std::string_view text, std::uint64_t index) {
    const ItemMetadata& m = doc.metadata;
    sink.append("{\"chunk_id\":\"");
    // The body form adds no quotes because the id goes inside the chunk_id string opened above,
    // followed by ":" and the index: id "abc" with index 2 gives "abc:2".
    json::write_string_body(sink, item.document_id);
    sink.append(":");
    json::write_uint(sink, index);
    sink.append("\",\"document_id\":");
    json::write_string(sink, item.document_id);
    sink.append(",\"text\":");
    json::write_string(sink, text);
    sink.append(",\"metadata\":{\"schema_version\":1,\"source_uri\":");
    json::write_string(sink, item.source_uri);
    sink.append(",\"source_file\":");
    json::write_string(sink, doc.source.file_path);
    sink.append(",\"source_folder\":");
    json::write_string(sink, doc.source.folder_path);
    sink.append(",\"item_type\":");
    json::write_string(sink, m.item_type);
    sink.append(",\"thread_id\":");
    json::write_string(sink, doc.thread_id);
    sink.append(",\"parent_id\":");
    json::write_string(sink, doc.parent_id);
    sink.append(",\"lineage_id\":");
    write_nullable(sink, m.lineage_id);
    sink.append(",\"lineage_root_id\":");
    write_nullable(sink, m.lineage_root_id);
    sink.append(",\"relationship_type\":");
    write_nullable(sink, m.relationship_type);
    sink.append(",\"depth\":");
    if (m.depth) {
        json::write_uint(sink, *m.depth);
    } else {
        sink.append("null");
    }
    sink.append(",\"title\":");
    write_nullable(sink, item.title);
    // The language travels with each chunk, so a retrieval index can embed
    // and search it with the right analyser.
    sink.append(",\"language\":");
    write_nullable(sink, m.language);
    sink.append(",\"chunk_index\":");
    json::write_uint(sink, index);
    sink.append("}}");
}

}  // namespace

bool path_is_under(std::string_view file, const std::filesystem::path& root) {
    if (root.empty() || file.empty()) return false;
    const std::filesystem::path f = std::filesystem::path(file).lexically_normal();
    std::filesystem::path r = root.lexically_normal();
    // Normalising "/tmp/x/" keeps a trailing empty element, so the root is cut back to "/tmp/x"
    // before the element-wise compare.
    if (!r.has_filename()) r = r.parent_path();  // "dir/" and "dir" alike
    auto fi = f.begin();
    // Compares element by element and never touches the file system, so symlinks are not followed
    // and a relative file never matches an absolute root.
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++fi) {
        if (fi == f.end() || *fi != *ri) return false;
    }
    // At least one element must remain after the root: "/tmp/x" itself fails, and so does
    // "/tmp/x/", whose remaining element is empty.
    return fi != f.end() && !fi->empty();
}

std::string rag_document_id(const ItemDocument& document, const std::filesystem::path& temp_root) {
    const std::string& message_id = document.metadata.headers.message_id;
    if (!is_blank(message_id)) return message_id;
    if (document.metadata.lineage_id && path_is_under(document.source.file_path, temp_root)) {
        return *document.metadata.lineage_id;
    }
    Sha1 sha;
    sha.update(document.source.file_path);
    sha.update(std::string_view("|"));
    sha.update(document.source.folder_path);
    sha.update(std::string_view("|"));
    sha.update(document.metadata.item_type);
    sha.update(std::string_view("|"));
    sha.update(document.content);
    return sha.hex_digest();
}

Status export_item_chunks(BufferedWriter& writer, const ItemDocument& document,
                          const std::filesystem::path& temp_root) {
    const std::vector<std::string>& chunks = document.metadata.chunks;
    // No chunks means one line from the whole content, with index 0.
    const std::size_t count = chunks.empty() ? 1 : chunks.size();
    std::optional<ItemFields> item;  // computed only once a line is due
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view text = chunks.empty() ? std::string_view(document.content) : chunks[i];
        // Skipped chunks keep their place in the numbering: chunks ["a", " ", "b"] give lines with
        // chunk_index 0 and 2.
        if (is_blank(text)) continue;
        // Computed once, and only when some text is not blank, so an all-blank document costs no
        // SHA-1.
        if (!item) item = item_fields(document, temp_root);
        WriterSink sink(writer);
        write_chunk_line(sink, document, *item, text, i);
        if (!sink.status().ok()) {
            return make_error(fmt::format("serialize chunk error: {}", sink.status().error()));
        }
        if (Status s = writer.write("\n"); !s.ok()) {
            return s.failure_with_prefix("write newline error: ");
        }
    }
    return {};
}

}  // namespace corvel
