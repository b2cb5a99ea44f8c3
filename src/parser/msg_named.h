// Named properties of an Outlook message file. Calendar fields and keywords
// have no fixed property identifiers: "__nameid_version1.0" maps each
// (property set GUID, number or name) the message uses to an identifier
// 0x8000 + index, under which the value is stored like any other property.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/cfb.h"
#include "parser/msg_properties.h"
#include "parser/msg_reader.h"

namespace corvel {

using Guid = std::array<std::uint8_t, 16>;  // as stored: the first three fields little-endian

// PSETID_Appointment, PSETID_Task and PS_PUBLIC_STRINGS.
extern const Guid kPsetidAppointment;
extern const Guid kPsetidTask;
extern const Guid kPsPublicStrings;

class NamedPropertyMap {
public:
    // Parses the three streams of the map; entries pointing outside them are
    // ignored, so a damaged map only loses names.
    static NamedPropertyMap read(const CompoundFile& cfb);

    std::optional<std::uint16_t> by_number(const Guid& set, std::uint32_t number) const;
    std::optional<std::uint16_t> by_name(const Guid& set, const std::string& name) const;
    bool empty() const { return numbers_.empty() && names_.empty(); }

private:
    std::map<std::pair<Guid, std::uint32_t>, std::uint16_t> numbers_;
    std::map<std::pair<Guid, std::string>, std::uint16_t> names_;
};

// Fills msg.categories from Keywords and, for appointments, meeting
// requests and tasks (by message class), msg.calendar.
void read_named_fields(const CompoundFile& cfb, const std::optional<PropertyStream>& props,
                       int code_page, MsgMessage& msg);

}  // namespace corvel
