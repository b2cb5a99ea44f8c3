// Calendar fields of a libpff message: the named properties a calendar
// record is built from, read from the message's first record set.
#pragma once

#include "base/item_record.h"
#include "mail/calendar.h"
#include "pst/libpff_api.h"

namespace corvel {

// Reads the sources from record set 0 of `message` (the start from the task
// start date for tasks, the appointment start otherwise) and builds the
// calendar record.
CalendarInfo read_calendar_fields(libpff_item_t* message, int item_type,
                                  const CalendarMessageFields& fields);

}  // namespace corvel
