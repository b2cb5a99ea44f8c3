// OLE object attachments of a .msg (PR_ATTACH_METHOD 6): the file an object
// carries, so that it is read like any attached file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/cfb.h"
#include "base/note.h"

namespace corvel {

// The file the OLE object attachment in `storage` carries: a package (a file
// dropped into the message) gives its file and name; a Word, Excel or
// PowerPoint object (its storage) becomes a .doc, .xls or .ppt file; native
// data that is a file of a known kind (a picture) becomes that file. Any
// other object is kept as its native data with a note, or, without native
// data, named in a note. `name` is set to the file's name.
std::optional<std::vector<std::uint8_t>> ole_object_file(const CompoundFile& cfb,
                                                         const std::vector<CfbEntry>& entries,
                                                         const std::string& storage, int code_page,
                                                         std::string& name,
                                                         std::vector<Note>* notes);

}  // namespace corvel
