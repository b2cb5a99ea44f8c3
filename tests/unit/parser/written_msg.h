// Reads a .msg the test compound-file writer built, as the reader would a
// file on disk.
#pragma once

#include <gtest/gtest.h>

#include "cfb_writer.h"
#include "parser/msg_reader.h"

namespace corvel::testing {

inline MsgMessage read(const CfbWriter& w) {
    auto cfb = CompoundFile::open_memory(w.build());
    EXPECT_TRUE(cfb.ok());
    return read_msg(*cfb);
}

}  // namespace corvel::testing
