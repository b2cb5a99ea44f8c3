// Splitting an mbox file into its messages, one at a time.
//
// Written here because no Debian library streams mbox files with the
// quoting rules we need: a message starts at a "From " line at the start of
// the file or after an empty line; inside a message, a line of one or more
// '>' followed by "From " loses one '>' (the mboxrd rule, which also undoes
// the mboxo quoting of plain "From " lines). Only the message being built is
// held in memory, never the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace corvel {

struct MboxMessage {
    std::string bytes;        // the message without its "From " line, unquoted
    std::uint64_t index = 0;  // 1-based position in the file
    bool cut = false;         // longer than the limit; the rest was dropped
};

class MboxSplitter {
public:
    using Emit = std::function<void(MboxMessage&&)>;

    // Messages longer than `max_message_bytes` are cut there.
    MboxSplitter(Emit emit, std::size_t max_message_bytes);

    // Feeds the next bytes of the file; complete messages are emitted as
    // soon as the next "From " line shows that they ended.
    void feed(std::string_view bytes);
    // Emits the last message, if any.
    void finish();

private:
    void line(std::string_view text, bool complete);
    void append(std::string_view text);
    void emit_current();

    Emit emit_;
    std::size_t max_bytes_;
    std::string pending_;  // an unfinished line
    MboxMessage current_;
    bool in_message_ = false;
    bool after_blank_ = true;         // the start of the file counts as one
    bool mid_line_ = false;           // the line being fed started in an earlier piece
    bool skipping_envelope_ = false;  // the rest of an over-long "From " line
    std::uint64_t count_ = 0;
};

// The whole of `data` through a splitter (tests and fuzzing).
void split_mbox(std::string_view data, std::size_t max_message_bytes,
                const MboxSplitter::Emit& emit);

}  // namespace corvel
