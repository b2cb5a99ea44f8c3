// Text of bytes whose charset is named by a label (a MIME parameter, an HTML
// meta element) or not named at all, as UTF-8.
//
// Conversion is ICU's. The guessing order is fixed here because it decides
// what text a file or a mail part gets: byte-order marks, then UTF-32 and
// UTF-16 told by where their NUL bytes fall, then the 7-bit ISO-2022
// escapes, then UTF-8, and only then a statistical detector. uchardet
// answers short legacy texts better than ICU's detector (11 of 12 samples
// in six code pages against 9); where uchardet only says "some Latin
// alphabet" ICU's opinion breaks the tie.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/note.h"

namespace corvel {

// Bytes in the charset `label` (any name or alias ICU knows: "windows-1251",
// "iso-8859-2", "shift_jis", "ISO-2022-JP", "utf-16") as UTF-8; unmappable
// bytes become U+FFFD. Absent when the label names no charset ICU has.
std::optional<std::string> convert_charset(Bytes bytes, std::string_view label);

// A text whose charset was found by looking at its bytes.
struct SniffedText {
    std::string text;
    std::string encoding;  // the charset used, as ICU names it
    bool guessed = false;  // statistics (NUL patterns, a detector) chose it
};

// The Unicode form a byte-order mark names, with the mark's length; absent
// without one.
std::optional<std::pair<std::string, std::size_t>> byte_order_mark(Bytes bytes);

// UTF-32 or UTF-16 (LE or BE) without a byte-order mark, from the places
// of NUL bytes in the first kilobytes; empty when they show none.
std::string unicode_form_from_nuls(Bytes bytes);

// The legacy charset a detector finds most likely for bytes that are not
// UTF-8; empty when it has no answer.
std::string detect_legacy_charset(Bytes bytes);

// The whole chain above. An incomplete UTF-8 sequence at the very end (left
// by a cut) is dropped; NUL characters are kept (callers drop controls).
SniffedText sniff_and_decode(Bytes bytes);

// The charset an HTML document declares in its head (<meta charset> or an
// http-equiv Content-Type), lower-cased; empty when there is none.
std::string html_declared_charset(std::string_view html);

// HTML bytes as UTF-8: a byte-order mark, else the charset of the transport
// (a MIME parameter; empty when none), else the one the document declares,
// else sniffed. `notes` receives the guessed-encoding note and unknown
// labels.
std::string decode_html_bytes(Bytes bytes, std::string_view transport_charset,
                              std::vector<Note>* notes = nullptr);

// Text bytes with an optional declared charset (a MIME part): the label
// when ICU knows it, else sniffed; notes as above.
std::string decode_labelled_text(Bytes bytes, std::string_view charset,
                                 std::vector<Note>* notes = nullptr);

}  // namespace corvel
