#include "parser/mbox_split.h"

#include <utility>

namespace corvel {

namespace {

// Lines longer than this are passed on in pieces, so a file without line
// breaks cannot make the pending line grow without bound.
constexpr std::size_t kMaxPendingLine = 1 << 20;

bool is_empty_line(std::string_view text) { return text == "\n" || text == "\r\n"; }

}  // namespace

MboxSplitter::MboxSplitter(Emit emit, std::size_t max_message_bytes)
    : emit_(std::move(emit)), max_bytes_(max_message_bytes) {}

void MboxSplitter::append(std::string_view text) {
    if (current_.cut) return;
    const std::size_t room = max_bytes_ - std::min(max_bytes_, current_.bytes.size());
    if (text.size() > room) {
        current_.bytes.append(text.substr(0, room));
        current_.cut = true;
        return;
    }
    current_.bytes.append(text);
}

void MboxSplitter::emit_current() {
    if (!in_message_) return;
    // The empty line before the next "From " line belongs to the mailbox
    // format, not to the message.
    std::string& b = current_.bytes;
    if (!current_.cut) {
        if (b.ends_with("\r\n\r\n")) {
            b.resize(b.size() - 2);
        } else if (b.ends_with("\n\n")) {
            b.pop_back();
        }
    }
    current_.index = ++count_;
    emit_(std::exchange(current_, MboxMessage{}));
    in_message_ = false;
}

void MboxSplitter::line(std::string_view text, bool complete) {
    const bool starts_line = !mid_line_;
    mid_line_ = !complete;
    if (starts_line && after_blank_ && text.starts_with("From ")) {
        emit_current();
        in_message_ = true;
        after_blank_ = false;
        // The "From " line itself is the envelope, not part of the message;
        // a piece of it that did not fit is dropped with it.
        skipping_envelope_ = !complete;
        return;
    }
    if (!starts_line && skipping_envelope_) {
        skipping_envelope_ = !complete;
        return;
    }
    if (starts_line) after_blank_ = complete && is_empty_line(text);
    if (!in_message_) {
        // Text before the first "From " line: a file holding one bare
        // message still yields it; blank lines alone yield nothing.
        if (is_empty_line(text)) return;
        in_message_ = true;
    }
    if (starts_line && text.starts_with(">")) {
        const std::size_t quotes = text.find_first_not_of('>');
        if (quotes != std::string_view::npos && text.substr(quotes).starts_with("From ")) {
            text.remove_prefix(1);
        }
    }
    append(text);
}

void MboxSplitter::feed(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            pending_.append(bytes);
            if (pending_.size() >= kMaxPendingLine) {
                line(pending_, false);
                pending_.clear();
            }
            return;
        }
        if (pending_.empty()) {
            line(bytes.substr(0, lf + 1), true);
        } else {
            pending_.append(bytes.substr(0, lf + 1));
            line(pending_, true);
            pending_.clear();
        }
        bytes.remove_prefix(lf + 1);
    }
}

void MboxSplitter::finish() {
    if (!pending_.empty()) {
        line(pending_, true);
        pending_.clear();
    }
    emit_current();
}

void split_mbox(std::string_view data, std::size_t max_message_bytes,
                const MboxSplitter::Emit& emit) {
    MboxSplitter splitter(emit, max_message_bytes);
    splitter.feed(data);
    splitter.finish();
}

}  // namespace corvel
