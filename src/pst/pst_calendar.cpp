/*
 * Gathers an appointment, meeting or task's raw values from record set 0 of a libpff message into
 * CalendarSources and has build_calendar_info turn them into a CalendarInfo. The categories are
 * added afterwards as the strings of the named property Keywords.
 */
#include "pst/pst_calendar.h"

#include "mail/mailbox_rules.h"
#include "pst/pff_handle.h"

namespace corvel {

CalendarInfo read_calendar_fields(libpff_item_t* message, int item_type,
                                  const CalendarMessageFields& fields) {
    CalendarSources src;
    // Tasks keep their start under a separate entry, so the start entry depends on the item type,
    // while the end is always read from the appointment end entry.
    src.start = pff::item_filetime(
        message, 0, item_type == kPstTypeTask ? kEntryTaskStart : kEntryAppointmentStart);
    src.end = pff::item_filetime(message, 0, kEntryAppointmentEnd);
    src.location = pff::item_string(message, 0, kEntryLocation, kPstPropertyLimit);
    src.timezone = pff::item_string(message, 0, kEntryTimezone, kPstPropertyLimit);
    src.busy_status = pff::item_u32(message, 0, kEntryBusyStatus);
    src.recurrence_pattern =
        pff::item_string(message, 0, kEntryRecurrencePattern, kPstPropertyLimit);
    src.recurring = pff::item_u32(message, 0, kEntryRecurring);
    CalendarInfo info = build_calendar_info(src, fields);
    // Categories are the named property Keywords (0x0E12 is the recipient
    // table's object, which holds no text).
    info.categories = pff::named_strings(message, "Keywords", kPstPropertyLimit);
    return info;
}

}  // namespace corvel
