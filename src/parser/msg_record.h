// The "email" item of one .msg file, as the dispatcher hands it on.
#pragma once

#include <filesystem>
#include <string>

#include "output/item_record.h"
#include "pipeline/result.h"

namespace corvel {

// read_msg (its error is this function's error), then read_msg_attachments
// (an error there would only mean no attachments; both read one open
// compound file), then compute_thread_ids.
// `display_path` becomes the record's file_path.
Result<ItemRecord> read_msg_record(const std::filesystem::path& path,
                                   const std::string& display_path);

}  // namespace corvel
