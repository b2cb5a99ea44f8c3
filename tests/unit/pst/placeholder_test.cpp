/*
 * Prints every item of two sample mailboxes to standard output for a person to inspect, and
 * asserts nothing. Dump implements PstSink: it echoes each progress text and, for each batch,
 * lists the items' folder, headers, recipients, thread identifiers, body sizes, attachment sizes
 * and calendar fields. The test hands each corpus file to stream_pst with this sink and an empty
 * last argument.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include "pst/pst_extract.h"
namespace corvel {
struct Dump : PstSink {
  void progress(std::string t) override { printf("PROGRESS %s\n", t.c_str()); }
  void batch(std::vector<ItemRecord> items, std::uint64_t off, bool fin) override {
    printf("BATCH n=%zu off=%lu final=%d\n", items.size(), (unsigned long)off, fin);
    for (auto& i : items) {
      printf("-- [%s] %s | type=%s from=%s date=%s\n", i.folder_path.c_str(), i.subject.c_str(), i.item_type.c_str(), i.from.c_str(), i.date.c_str());
      // Prints each byte below 0x20 left in a subject on its own line, in hex, so a stray marker
      // byte shows up in the dump.
      for (unsigned char c : i.subject) if (c < 0x20) printf("  ctl %02x\n", c);
      for (auto& t : i.to) printf("   to %s\n", t.c_str());
      for (auto& t : i.cc) printf("   cc %s\n", t.c_str());
      for (auto& t : i.bcc) printf("   bcc %s\n", t.c_str());
      printf("   mid=%s irt=%s refs=%zu parent=%s thread=%s\n", i.message_id.c_str(), i.in_reply_to.c_str(), i.references.size(), i.parent_id.c_str(), i.thread_id.c_str());
      printf("   body=%zu html=%zu notes=%zu\n", i.body.size(), i.body_html.size(), i.notes.size());
      for (auto& a : i.raw_attachments) printf("   att %s %zu\n", a.name.c_str(), a.data.size());
      if (i.calendar) { auto& c=*i.calendar; printf("   cal start=%s end=%s loc=%s tz=%s busy=%s rec=%s allday=%d url=%s cats=%zu att=%zu\n", c.start.c_str(), c.end.c_str(), c.location.c_str(), c.timezone.c_str(), c.busy_status.c_str(), c.recurrence.c_str(), c.all_day, c.meeting_url.c_str(), c.categories.size(), c.attendees.size()); }
    }
  }
};
TEST(Dump, All) {
  for (auto f : {"Outlook_1.pst", "testPST.pst"}) {
    // The bare file name is the second argument, the name the reader shows for the mailbox.
    Dump d; stream_pst(std::string(CORVEL_SHARED_DIR "/corpus/pst/") + f, f, d, {});
  }
}
}
