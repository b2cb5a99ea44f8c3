// The dispatch readers for PDF files and images.
#pragma once

#include "pipeline/dispatch.h"

namespace corvel {

// One "document" record: the PDF's text layer, or the recognised text when
// OCR is on and finds any. A PDF that cannot be read keeps its error in the
// notes and still goes through OCR.
ParseResult read_pdf_document(const WorkItem& item, const ParseContext& context);

// One "document" record with the recognised text; "image_no_text" in the
// notes when there is none (always so with OCR off).
ParseResult read_image_document(const WorkItem& item, const ParseContext& context);

}  // namespace corvel
