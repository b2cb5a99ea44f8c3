/*
 * Reads the named-property map of an Outlook message and uses it to find the identifiers under
 * which keywords and appointment or task fields are stored. NamedPropertyMap::read decodes the
 * entry, GUID and string streams into two lookup tables, keyed by property set plus number or plus
 * name. read_named_fields then resolves the identifiers it needs, reads string values from their
 * own streams and fixed values through the caller's PropertyStream, and hands them to
 * build_calendar_info. Keywords are read for every message; calendar fields are read only for the
 * appointment, meeting and task classes.
 */
#include "parser/msg_named.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "mail/calendar.h"
#include "mail/codepage.h"
#include "mail/text_decode.h"

namespace corvel {

const Guid kPsetidAppointment = {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const Guid kPsetidTask = {0x03, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
const Guid kPsPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

namespace {

const Guid kPsMapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

constexpr const char* kGuidStream = "__nameid_version1.0/__substg1.0_00020102";
constexpr const char* kEntryStream = "__nameid_version1.0/__substg1.0_00030102";
constexpr const char* kStringStream = "__nameid_version1.0/__substg1.0_00040102";
// This cap applies to each read of a map stream or a keyword value stream.
constexpr std::size_t kNameStreamLimit = 4u << 20;
// This is an upper bound on the values read per string type; reading usually stops earlier, at the
// first missing index.
constexpr std::size_t kMaxKeywords = 1024;

// Appointment and task properties by their numbers in the property sets.
constexpr std::uint32_t kBusyStatus = 0x8205;
constexpr std::uint32_t kLocation = 0x8208;
constexpr std::uint32_t kStartWhole = 0x820D;
constexpr std::uint32_t kEndWhole = 0x820E;
constexpr std::uint32_t kSubType = 0x8215;  // all-day event
constexpr std::uint32_t kRecurring = 0x8223;
constexpr std::uint32_t kRecurrencePattern = 0x8232;
constexpr std::uint32_t kTimeZoneDescription = 0x8234;
constexpr std::uint32_t kTaskStartDate = 0x8104;

// Reads a little-endian 32-bit value. Callers make sure that four bytes remain at `at`.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// hex_id(0x8003) gives "8003", the four upper-case hex digits that stream names use.
std::string hex_id(std::uint16_t id) { return fmt::format("{:04X}", id); }

// A multi-valued string: one stream per value, "-0000000N" after the name.
std::vector<std::string> read_multi_string(const CompoundFile& cfb, std::uint16_t id,
                                           int code_page) {
    std::vector<std::string> out;
    // Unicode values are tried first. The 8-bit form is read only when no non-empty Unicode value
    // was found. For id 0x8003 the first name tried is "__substg1.0_8003101F-00000000".
    for (const char* type : {"101F", "101E"}) {
        for (std::size_t i = 0; i < kMaxKeywords; ++i) {
            const std::string name = fmt::format("__substg1.0_{}{}-{:08X}", hex_id(id), type, i);
            CfbStreamRead read = cfb.read_stream(name, kNameStreamLimit);
            // Value indices are consecutive, so the first missing stream ends the list.
            if (!read.ok()) break;
            // The fourth character of the type separates UTF-16LE ("101F") from code-page text
            // ("101E").
            std::string text = type[3] == 'F' ? decode_utf16le_text(read.data)
                                              : decode_code_page_or_1252(read.data, code_page);
            std::string_view trimmed = strip_outer_nuls(text);
            // Values that are empty once the outer NULs are removed are dropped.
            if (!trimmed.empty()) out.emplace_back(trimmed);
        }
        if (!out.empty()) break;
    }
    return out;
}

}  // namespace

NamedPropertyMap NamedPropertyMap::read(const CompoundFile& cfb) {
    NamedPropertyMap map;
    // Without the entry stream there is nothing to map, so the map stays empty. The GUID and
    // string streams may be missing; they are checked where they are used.
    CfbStreamRead entries = cfb.read_stream(kEntryStream, kNameStreamLimit);
    if (!entries.ok()) return map;
    CfbStreamRead guids = cfb.read_stream(kGuidStream, kNameStreamLimit);
    CfbStreamRead strings = cfb.read_stream(kStringStream, kNameStreamLimit);
    // Each entry is 8 bytes, and a trailing partial entry is ignored.
    for (std::size_t at = 0; at + 8 <= entries.data.size(); at += 8) {
        const std::uint32_t key = le32(entries.data, at);
        // info packs three fields. Bit 0 says whether key is a string offset or a number, bits
        // 1-15 select the property set, and bits 16-31 give the index. For example, info
        // 0x00050007 is a string entry with set index 3 and index 5, so its identifier is 0x8005.
        const std::uint32_t info = le32(entries.data, at + 4);
        const bool is_string = (info & 1) != 0;
        const std::uint32_t guid_index = (info >> 1) & 0x7FFF;
        const std::uint32_t index = info >> 16;
        // This keeps the identifier 0x8000 + index within 0x8000..0xFFFE.
        if (index > 0x7FFE) continue;
        const auto id = static_cast<std::uint16_t>(0x8000 + index);
        Guid guid{};
        // Set indices 1 and 2 name fixed sets. From 3 on they index 16-byte records of the GUID
        // stream, so index 3 is offset 0 and index 5 is offset 32, which needs at least 48 bytes.
        // Index 0, or an index of 3 or more without a GUID stream, drops the entry.
        if (guid_index == 1) {
            guid = kPsMapi;
        } else if (guid_index == 2) {
            guid = kPsPublicStrings;
        } else if (guid_index >= 3 && guids.ok()) {
            const std::size_t off = (guid_index - 3) * std::size_t{16};
            if (off + 16 > guids.data.size()) continue;
            std::copy_n(guids.data.begin() + static_cast<std::ptrdiff_t>(off), 16, guid.begin());
        } else {
            continue;
        }
        if (!is_string) {
            // emplace keeps the first entry when a (set, number) pair repeats.
            map.numbers_.emplace(std::make_pair(guid, key), id);
            continue;
        }
        // For a string entry, key is a byte offset into the string stream, where a 4-byte length
        // comes before the UTF-16LE name. Both bounds checks are written as subtractions, so a
        // large key or length cannot overflow a sum.
        if (!strings.ok() || key > strings.data.size() || strings.data.size() - key < 4) continue;
        const std::uint32_t length = le32(strings.data, key);
        if (length > strings.data.size() - key - 4) continue;
        const Bytes name_bytes(strings.data.data() + key + 4, length);
        map.names_.emplace(std::make_pair(guid, decode_utf16le_text(name_bytes)), id);
    }
    return map;
}

std::optional<std::uint16_t> NamedPropertyMap::by_number(const Guid& set,
                                                         std::uint32_t number) const {
    auto it = numbers_.find({set, number});
    if (it == numbers_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint16_t> NamedPropertyMap::by_name(const Guid& set,
                                                       const std::string& name) const {
    auto it = names_.find({set, name});
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

void read_named_fields(const CompoundFile& cfb, const std::optional<PropertyStream>& props,
                       int code_page, MsgMessage& msg) {
    const std::string type = msg_item_type(msg.message_class);
    // The item type comes from the message class, so msg.message_class must be set before this
    // call.
    const bool calendar = type == "appointment" || type == "meeting" || type == "task";
    const NamedPropertyMap map = NamedPropertyMap::read(cfb);
    // Keywords are read for every item type, calendar or not.
    if (auto id = map.by_name(kPsPublicStrings, "Keywords")) {
        msg.categories = read_multi_string(cfb, *id, code_page);
    }
    if (!calendar) return;

    // Variable-length values sit in their own root-level streams, named by the mapped identifier.
    auto string_of = [&](const Guid& set, std::uint32_t number) -> std::optional<std::string> {
        auto id = map.by_number(set, number);
        if (!id) return std::nullopt;
        return read_string_property(cfb, "__substg1.0_" + hex_id(*id), code_page);
    };
    // Fixed values need the property stream. Returning absent when props is missing is what lets
    // the later props-> calls go unchecked.
    auto fixed = [&](const Guid& set, std::uint32_t number) -> std::optional<std::uint16_t> {
        if (!props) return std::nullopt;
        return map.by_number(set, number);
    };
    CalendarSources src;
    // Tasks take their start from the task set. The end and every other field come from the
    // appointment set for all three calendar types.
    if (type == "task") {
        if (auto id = fixed(kPsetidTask, kTaskStartDate)) src.start = props->filetime(*id);
    } else if (auto id = fixed(kPsetidAppointment, kStartWhole)) {
        src.start = props->filetime(*id);
    }
    if (auto id = fixed(kPsetidAppointment, kEndWhole)) src.end = props->filetime(*id);
    src.location = string_of(kPsetidAppointment, kLocation);
    src.timezone = string_of(kPsetidAppointment, kTimeZoneDescription);
    if (auto id = fixed(kPsetidAppointment, kBusyStatus)) src.busy_status = props->long_value(*id);
    src.recurrence_pattern = string_of(kPsetidAppointment, kRecurrencePattern);
    if (auto id = fixed(kPsetidAppointment, kRecurring)) {
        // recurring is stored as 1 or 0, and stays unset when the property is absent or not
        // boolean.
        if (auto flag = props->boolean(*id)) src.recurring = *flag ? 1 : 0;
    }
    std::optional<bool> all_day;
    if (auto id = fixed(kPsetidAppointment, kSubType)) all_day = props->boolean(*id);

    // The body and HTML are passed along, so they must already be filled when this runs.
    const CalendarMessageFields fields{msg.from, &msg.to, &msg.cc, &msg.bcc, msg.body, msg.html};
    CalendarInfo info = build_calendar_info(src, fields);
    // The all-day flag is applied after build_calendar_info, replacing whatever that set.
    if (all_day) info.all_day = *all_day;
    info.categories = msg.categories;
    msg.calendar = std::move(info);
}

}  // namespace corvel
