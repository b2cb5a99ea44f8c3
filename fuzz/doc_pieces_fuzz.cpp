// Feeds arbitrary bytes to the Word piece-table reader: the first two bytes
// give the length of the WordDocument stream, the rest is split into that
// stream and the table stream, so that FIBs, CLX offsets and pieces can all
// point anywhere.
#include <cstddef>
#include <cstdint>

#include "office/doc_pieces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t word_size = static_cast<std::size_t>(data[0] | (data[1] << 8)) * 4;
    const corvel::Bytes rest(data + 2, size - 2);
    if (word_size > rest.size()) word_size = rest.size();
    (void)corvel::office::doc_piece_text(rest.subspan(0, word_size), rest.subspan(word_size));
    return 0;
}
