/*
 * Splits an item's text into chunks by one of two strategies, both feeding a ChunkBuffer that
 * trims each chunk and drops blank ones. Paragraph grouping cuts on blank lines and closes a chunk
 * before it would pass kParagraphChunkBytes. Reply splitting closes a chunk where a line marking a
 * quoted message begins. chunk_content picks the strategy by item type.
 */
#include "output/chunking.h"

#include "base/unicode.h"

namespace corvel {

namespace {

// Accumulates pieces and emits the trimmed buffer as one chunk. Whether the
// buffer holds anything but whitespace is tracked as pieces arrive, so long
// runs of blank pieces do not rescan the buffer.
class ChunkBuffer {
public:
    // Emits into the caller's vector, which must outlive the buffer.
    explicit ChunkBuffer(std::vector<std::string>& out) : out_(out) {}

    std::size_t size() const { return buffer_.size(); }
    bool has_text() const { return has_text_; }

    void add(std::string_view piece, std::string_view separator) {
        if (!has_text_ && !is_blank(piece)) has_text_ = true;
        buffer_.append(piece);
        buffer_.append(separator);
    }

    void emit() {
        // A buffer of only whitespace is dropped; trimming also removes the trailing separator.
        if (has_text_) out_.emplace_back(trim_unicode(buffer_));
        buffer_.clear();
        has_text_ = false;
    }

private:
    std::vector<std::string>& out_;
    std::string buffer_;
    bool has_text_ = false;
};

bool is_reply_marker(std::string_view line) {
    return line.starts_with("From: ") || line.starts_with("-----Original Message-----") ||
           line.find(" wrote:") != std::string_view::npos;
}

void chunk_paragraphs(std::string_view content, std::vector<std::string>& out) {
    ChunkBuffer buffer(out);
    std::size_t start = 0;
    while (true) {
        std::size_t sep = content.find("\n\n", start);
        std::string_view piece = content.substr(
            start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        // Separators count toward the size: with 1000 bytes buffered and a 300-byte piece, 1300 >
        // 1200 closes the chunk first. A buffer without text is never closed, and a single
        // paragraph over the limit becomes one oversized chunk.
        if (buffer.size() + piece.size() > kParagraphChunkBytes && buffer.has_text()) buffer.emit();
        buffer.add(piece, "\n\n");
        if (sep == std::string_view::npos) break;
        start = sep + 2;
    }
    buffer.emit();
}

void chunk_replies(std::string_view content, std::vector<std::string>& out) {
    ChunkBuffer buffer(out);
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = content.substr(start);  // a final line without '\n' keeps any '\r'
            start = content.size();
        } else {
            line = content.substr(start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            start = end + 1;
        }
        // The chunk closes before the marker, so the marker line opens the next chunk.
        if (is_reply_marker(line) && buffer.has_text()) buffer.emit();
        buffer.add(line, "\n");
    }
    buffer.emit();
}

}  // namespace

std::vector<std::string> chunk_content(std::string_view content, std::string_view item_type) {
    std::vector<std::string> chunks;
    if (is_blank(content)) return chunks;
    // Only these three types are split at reply markers; any other type, including an empty one,
    // gets paragraph grouping.
    if (item_type == "email" || item_type == "meeting" || item_type == "appointment") {
        chunk_replies(content, chunks);
    } else {
        chunk_paragraphs(content, chunks);
    }
    return chunks;
}

}  // namespace corvel
