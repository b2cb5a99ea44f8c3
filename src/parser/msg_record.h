// The "email" item of one .msg file, as the dispatcher hands it on.
#pragma once

#include <filesystem>
#include <string>

#include "base/item_record.h"
#include "base/result.h"

namespace corvel {

// read_msg (its error is this function's error), then read_msg_attachments
// (an error there would only mean no attachments; both read one open
// compound file), then compute_thread_ids. The record's file_path is left
// for the caller, which knows how the file is shown.
Result<ItemRecord> read_msg_record(const std::filesystem::path& path);

}  // namespace corvel
