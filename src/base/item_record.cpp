/*
 * Caps an item's two text bodies and records, at most once, that a cut happened.
 */
#include "base/item_record.h"

#include <algorithm>

#include "base/bounded_text.h"

namespace corvel {

void cap_item_text(ItemRecord& record, std::uint64_t cap) {
    // Both are cut, whatever the first gives.
    const bool body_cut = cut_utf8(record.body, cap);
    // Both cuts run before the test, so neither is skipped by short-circuiting.
    const bool html_cut = cut_utf8(record.body_html, cap);
    if (!body_cut && !html_cut) return;
    Note note = item_text_cut_note(cap);
    // Skipped when an equal note is already present from an earlier cap.
    if (std::find(record.notes.begin(), record.notes.end(), note) == record.notes.end())
        record.notes.push_back(std::move(note));
}

}  // namespace corvel
