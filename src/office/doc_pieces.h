// Text of a Word 97-2003 document through its piece table: the file
// information block (FIB) at the start of the `WordDocument` stream points
// at the CLX in the table stream, whose PlcPcd maps character positions to
// runs of 8-bit (windows-1252) or UTF-16LE characters in `WordDocument`.
// Word's control characters are mapped to text (paragraph and cell marks,
// fields keep only their results), then the notes, comments, headers and
// text boxes follow the main text from their character ranges.
//
// Written here because no Debian library reads the piece table into plain
// text as a library call; the layout is fixed by the published format.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/note.h"
#include "base/result.h"

namespace corvel::office {

// What the FIB at the start of `WordDocument` says before any text is read.
struct DocFib {
    bool word97 = false;     // a FIB of Word 97 or later (else: Word 6/95 or no FIB)
    bool encrypted = false;  // fEncrypted: the text streams are enciphered
    bool table1 = false;     // fWhichTblStm: "1Table" holds the CLX, else "0Table"
};
DocFib read_doc_fib(Bytes word);

struct DocPieceText {
    std::string text;
    std::vector<Note> notes;  // repairs made on the way (damaged pieces)
};

// The document's text. An error means the piece table cannot be used at all
// (no Word 97 FIB, no CLX, a CLX without a piece table); damaged pieces are
// left out or cut short with a note. Never reads outside the two buffers and
// never emits more characters than `word` has bytes.
Result<DocPieceText> doc_piece_text(Bytes word, Bytes table);

}  // namespace corvel::office
