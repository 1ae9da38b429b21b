/*
 * Turns a TOML project description into the raw port and register records of a project, and prints
 * a project file back as such a description. Tables of named byte ranges drive both directions:
 * ParseDescription walks the TOML keys and writes each into a zeroed record, and DumpProject reads
 * records and prints the same fields. A port's driver settings take a second path, checked against
 * the driver's description and stored either in the port's bytes or in a list tied to the port by
 * its index. The two directions must stay in step: whatever the dump prints has to be accepted by
 * the parser, which refuses unknown keys and two names for the same bytes.
 */
#include "projectdesc.h"

#include "drvdesc.h"
#include "drvdesc_toml.h"
#include "s7address.h"

#include <toml++/toml.h>

#include <cstddef>
#include <cstring>
#include <iomanip>
#include <span>
#include <sstream>
#include <type_traits>

namespace zulproj {

namespace {

using ::ComInfo;
using ::RegRequest;

// A named little-endian integer field of a raw record, or (bytes) a run of
// raw bytes written as a list of numbers.
struct Field {
    const char* name;
    std::size_t offset;
    // In bytes. For a `bytes` field it is also the longest list that is accepted.
    std::size_t width;
    // Affects printing only; when parsing, TOML itself reads 0x numbers as integers.
    bool hex = false;
    bool bytes = false;
    bool ipv4 = false;    // a dotted IPv4 address, first octet at `offset`
};

// The order here is the order in which a dump prints the fields. The address of this array also
// serves as the mark of a port record: ParseRecord, ParseRecords and DumpProject compare
// fields.data() with it. baudRate and plcAddress name the same four bytes, so parsing refuses both
// together and Shown prints just one.
constexpr Field kComInfoFields[] = {
    {"linkType", offsetof(ComInfo, linkType), 1},
    {"portNo", offsetof(ComInfo, portNo), 2},
    {"serialMode", offsetof(ComInfo, serialMode), 2},
    {"byteOrder", offsetof(ComInfo, byteOrder), 2},
    {"dataBits", offsetof(ComInfo, dataBits), 1},
    {"parity", offsetof(ComInfo, parity), 1},
    {"baudRate", offsetof(ComInfo, baudRate), 4},
    {"plcAddress", offsetof(ComInfo, baudRate), 4, false, false, true},
    {"stopBits", offsetof(ComInfo, stopBits), 1},
    {"masterSlaveMode", offsetof(ComInfo, masterSlaveMode), 1},
    {"slaveNo", offsetof(ComInfo, slaveNo), 2},
    {"maxWordPack", offsetof(ComInfo, maxWordPack), 2},
    {"maxBitPack", offsetof(ComInfo, maxBitPack), 2},
    {"wordPackGap", offsetof(ComInfo, wordPackGap), 1},
    {"bitPackGap", offsetof(ComInfo, bitPackGap), 1},
    {"comIntervals", offsetof(ComInfo, comIntervals), 1},
    {"reserved0", offsetof(ComInfo, reserved0), sizeof(ComInfo::reserved0), false, true},
    {"reserved1", offsetof(ComInfo, reserved1), sizeof(ComInfo::reserved1), false, true},
    {"reserved2", offsetof(ComInfo, reserved2), sizeof(ComInfo::reserved2), false, true},
    {"reserved3", offsetof(ComInfo, reserved3), sizeof(ComInfo::reserved3), false, true},
};

// A port's driver settings go in its [port.driver] table, checked against
// the driver's description (tools/drvdesc).
constexpr const char* kDriverTable = "driver";

// reqFlags and widthCode are printed in hex, padded to their width: a reqFlags of 1 appears as
// 0x00000001.
constexpr Field kRegisterFields[] = {
    {"reqFlags", offsetof(RegRequest, reqFlags), 4, true},
    {"carried4", offsetof(RegRequest, carried4), 2},
    {"carried6", offsetof(RegRequest, carried6), 2},
    {"portNo", offsetof(RegRequest, portNo), 2},
    {"plcno", offsetof(RegRequest, plcno), 1},
    {"widthCode", offsetof(RegRequest, widthCode), 1, true},
    {"regid", offsetof(RegRequest, regid), 2},
    {"width", offsetof(RegRequest, width), 2},
    {"addr", offsetof(RegRequest, addr), 4},
    {"areaNo", offsetof(RegRequest, areaNo), 2},
    {"subNo", offsetof(RegRequest, subNo), 2},
};

// The position is the stored number: com is 0, can is 1, tcp is 2. Shown tests for 2 directly, so
// the order must not change.
constexpr const char* kLinkNames[] = {"com", "can", "tcp"};

// The start of each error message, such as "panel.toml:12: ", with the line where the node begins.
std::string At(const std::string& source, const toml::node& node) {
    return source + ":" + std::to_string(node.source().begin.line) + ": ";
}

// Takes only true TOML integers, no floats or booleans, and no negative ones. The limit follows
// from the width: below 256 for one byte, below 65536 for two. From eight bytes on the limit is
// skipped, as shifting a 64-bit number by 64 is undefined. `value` may already be set when the
// result is false.
bool ParseInt(const toml::node& node, std::size_t width, uint64_t& value) {
    const auto v = node.value_exact<int64_t>();
    if (!v || *v < 0) return false;
    value = static_cast<uint64_t>(*v);
    return width >= 8 || value < (uint64_t(1) << (8 * width));
}

// Writes one key's value into the record at the field's offset. The ipv4 and bytes kinds are
// handled first and return; what remains is a plain number or a link name. On failure `error` is
// set, and the callers drop the whole record.
bool ParseField(const Field& f, const toml::node& node, uint8_t* rec, const std::string& source, std::string& error) {
    if (f.ipv4) {
        uint8_t octets[4];
        if (!node.is_string() || !zuldrv::ParseDotted(*node.value<std::string>(), octets)) {
            error = At(source, node) + f.name + " must be a dotted IPv4 address such as \"192.168.1.10\"";
            return false;
        }
        std::memcpy(rec + f.offset, octets, 4);
        return true;
    }
    if (f.bytes) {
        // A list shorter than the field is accepted; the bytes it doesn't reach keep the zeros the
        // record started with.
        const toml::array* list = node.as_array();
        if (!list || list->size() > f.width) {
            error = At(source, node) + f.name + " must be a list of at most " + std::to_string(f.width) + " bytes";
            return false;
        }
        for (std::size_t i = 0; i < list->size(); ++i) {
            uint64_t b = 0;
            if (!ParseInt((*list)[i], 1, b)) {
                error = At(source, (*list)[i]) + f.name + " holds bytes 0..255";
                return false;
            }
            rec[f.offset + i] = static_cast<uint8_t>(b);
        }
        return true;
    }
    uint64_t value = 0;
    // A link type may be given by name or by number. Text for any other field falls through to
    // ParseInt and is refused there.
    if (std::strcmp(f.name, "linkType") == 0 && node.is_string()) {
        const std::string text = *node.value<std::string>();
        std::size_t kind = 0;
        while (kind < std::size(kLinkNames) && text != kLinkNames[kind]) ++kind;
        if (kind == std::size(kLinkNames)) {
            error = At(source, node) + "linkType must be \"com\", \"can\", \"tcp\" or a number";
            return false;
        }
        value = kind;
    } else if (!ParseInt(node, f.width, value)) {
        // The largest value that fits, 65535 for two bytes. The shift is fine because the plain
        // number fields are at most four bytes wide.
        error = At(source, node) + f.name + " must be a whole number from 0 to " +
                std::to_string((uint64_t(1) << (8 * f.width)) - 1);
        return false;
    }
    // Copies the low bytes of `value`, which on such a host are the first ones.
    std::memcpy(rec + f.offset, &value, f.width);  // little-endian host
    return true;
}

// `taken`: a key already read by the caller (a register's s7), skipped here.
bool ParseRecord(const toml::table& table, std::span<const Field> fields, uint8_t* rec, const std::string& source,
                 std::string& error, std::string_view taken = {}) {
    // Two names for the same bytes would leave it to the key order which wins.
    if (table.contains("baudRate") && table.contains("plcAddress")) {
        error = At(source, *table.get("plcAddress")) + "plcAddress and baudRate set the same bytes: give one of them";
        return false;
    }
    // Only port records may hold a driver table. It is skipped here and read by ParseDriverTable
    // afterwards.
    const bool port = fields.data() == kComInfoFields;
    for (const auto& [key, node] : table) {
        if (port && key.str() == kDriverTable) continue;
        if (!taken.empty() && key.str() == taken) continue;
        const Field* field = nullptr;
        for (const Field& f : fields)
            if (key.str() == f.name) field = &f;
        // An unknown key is an error, so a misspelt field cannot silently stay zero.
        if (!field) {
            error = At(source, node) + "unknown key \"" + std::string(key.str()) + "\"";
            return false;
        }
        if (!ParseField(*field, node, rec, source, error)) return false;
    }
    return true;
}

// The raw bytes field (reserved0..3) that holds ComInfo byte `offset`.
const Field* RawFieldAt(std::size_t offset) {
    // Gives nullptr for a byte that belongs to a named field such as baudRate. Callers look up a
    // driver setting by its first byte.
    for (const Field& f : kComInfoFields)
        if (f.bytes && offset >= f.offset && offset < f.offset + f.width) return &f;
    return nullptr;
}

// A port's [port.driver] table: `name` picks the driver's description; each
// other key is one of its settings, stored in the port's ComInfo bytes or
// handed over by name (`named`, segment `segment`).
bool ParseDriverTable(const toml::table& port, uint16_t segment, uint8_t* rec, const std::string& source,
                      std::vector<zul::DriverSetting>& named, std::string& error) {
    const toml::node* node = port.get(kDriverTable);
    // A port without the table is fine and adds nothing to `named`.
    if (!node) return true;
    const toml::table* table = node->as_table();
    // A driver key that is not a table ends up here without a name as well, so both mistakes get
    // the same message.
    const auto name = table ? (*table)["name"].value<std::string>() : std::nullopt;
    if (!name) {
        error = At(source, *node) + "[port.driver] needs the driver's name = \"...\"";
        return false;
    }
    zuldrv::DriverDesc desc;
    if (!zuldrv::LoadDriverDesc(*name, desc, error)) {
        error = At(source, *table->get("name")) + error;
        return false;
    }
    // The name itself is kept as a setting called "name". DriverOf looks for that entry to find
    // the description again when dumping.
    named.push_back({segment, "name", *name});
    for (const auto& [key, value] : *table) {
        if (key.str() == "name") continue;
        const zuldrv::SettingDesc* s = desc.Find(key.str());
        if (!s) {
            error = At(source, value) + "driver " + *name + " has no setting \"" + std::string(key.str()) + "\"";
            return false;
        }
        // CheckSetting gives the value in two forms: `text` for settings handed over by name,
        // `number` for those stored in the port's bytes.
        std::string text, why;
        uint64_t number = 0;
        if (!zuldrv::CheckSetting(*s, zuldrv::ValueOf(value), text, number, why)) {
            error = At(source, value) + why;
            return false;
        }
        if (!s->inComInfo) {
            named.push_back({segment, s->name, text});
            continue;
        }
        // ParseRecord has already written the raw reserved fields, so this setting would overwrite
        // bytes the user gave explicitly. The table is asked for the key, not the record for its
        // bytes, so even a list of zeros counts as given.
        const Field* raw = RawFieldAt(s->offset);
        if (raw && port.contains(raw->name)) {
            error = At(source, value) + raw->name + " and the driver setting " + s->name +
                    " set the same bytes: give one of them";
            return false;
        }
        // Stored low byte first: 0x0102 in two bytes becomes 02 01.
        for (std::size_t i = 0; i < s->size; ++i) rec[s->offset + i] = uint8_t(number >> (8 * i));
    }
    return true;
}

// A register's S7 spelling (`s7 = "DB10.DBW4"`, see drivers/s7/s7address.h)
// fills regid, areaNo, addr and widthCode, and width 1 unless given; the key
// is left for ParseRecord to skip.
bool TakeS7Spelling(const toml::table& table, RegRequest& rec, const std::string& source, std::string& error) {
    const toml::node* node = table.get("s7");
    if (!node) return true;
    const auto text = node->value<std::string>();
    const auto a = text ? zuls7::ParseS7Address(*text) : std::nullopt;
    if (!a) {
        error = At(source, *node) + "s7 must be an S7 address such as \"DB10.DBW4\", \"MB0\", \"I0.3\" or \"C5\"";
        return false;
    }
    // width is missing from this list on purpose. It gets 1 below, and ParseRecord, which runs
    // afterwards, replaces that if the table has a width key.
    for (const char* same : {"regid", "areaNo", "addr", "widthCode"})
        if (table.contains(same)) {
            error = At(source, *node) + "s7 and " + same + " set the same field: give one of them";
            return false;
        }
    rec.regid = a->regid;
    rec.areaNo = a->areaNo;
    rec.addr = a->addr;
    rec.widthCode = a->widthCode;
    rec.width = 1;
    return true;
}

// Reads the [[port]] or [[register]] tables into `out`, one record each. Rec must be a plain
// struct whose layout the offsets in `fields` describe, as the record is filled through a byte
// pointer. It stops at the first error with the earlier records still in `out`; ParseDescription
// then throws them away.
template <class Rec>
bool ParseRecords(const toml::node& node, const char* what, std::span<const Field> fields, std::vector<Rec>& out,
                  const std::string& source, std::vector<zul::DriverSetting>& named, std::string& error) {
    const toml::array* list = node.as_array();
    // Once this holds, each entry is known to be a table, so as_table() below cannot give null.
    if (!list || !list->is_array_of_tables()) {
        error = At(source, node) + what + " must be written as [[" + what + "]] tables";
        return false;
    }
    for (const toml::node& entry : *list) {
        // Starts all zero, so a key that is left out means 0.
        Rec rec{};
        auto* bytes = reinterpret_cast<uint8_t*>(&rec);
        const toml::table& table = *entry.as_table();
        // Has to run before ParseRecord, or its default width would overwrite the one given in the
        // table.
        if constexpr (std::is_same_v<Rec, RegRequest>)
            if (!TakeS7Spelling(table, rec, source, error)) return false;
        const std::string_view taken = std::is_same_v<Rec, RegRequest> ? "s7" : "";
        if (!ParseRecord(table, fields, bytes, source, error, taken)) return false;
        // Runs after ParseRecord because its settings go on top of the port's plain fields.
        // out.size() is the index this port is about to get, so the first port is segment 0; the
        // push must therefore stay below.
        if (fields.data() == kComInfoFields &&
            !ParseDriverTable(table, uint16_t(out.size()), bytes, source, named, error))
            return false;
        out.push_back(rec);
    }
    return true;
}

// The port's driver, when the settings file names one: its description, or
// why there is none.
struct PortDriver {
    std::string name;
    // True only when the description was loaded. Otherwise `desc` must not be relied on and
    // `error` tells why.
    bool described = false;
    zuldrv::DriverDesc desc;
    std::string error;
};

// Whether every nonzero byte of the raw field `f` belongs to a setting of
// the description: the field is then shown as those settings.
bool CoveredByDriver(const Field& f, const uint8_t* rec, const PortDriver* drv) {
    // Without a description no byte can be assigned to a setting, so the raw field has to be
    // shown.
    if (!drv || !drv->described) return false;
    for (std::size_t i = f.offset; i < f.offset + f.width; ++i) {
        // Zero bytes need no setting: left out of the dump, they come back as zero when it is
        // parsed. One nonzero byte outside all settings is enough to show the whole field raw.
        if (!rec[i]) continue;
        bool covered = false;
        for (const zuldrv::SettingDesc& s : drv->desc.settings)
            covered = covered || (s.inComInfo && i >= s.offset && i < s.offset + s.size);
        if (!covered) return false;
    }
    return true;
}

// Whether a port's field is shown under this name: a TCP port's address is
// shown dotted, the driver bytes as the driver's settings when they all are.
bool Shown(const Field& f, const uint8_t* rec, bool port, const PortDriver* drv) {
    if (!port) return true;
    // The link type decides what the shared four bytes mean, so exactly one of baudRate and
    // plcAddress is printed. Printing both would give a description that ParseRecord refuses.
    const bool tcp = rec[offsetof(ComInfo, linkType)] == 2;
    if (std::strcmp(f.name, "baudRate") == 0) return !tcp;
    if (f.ipv4) return tcp;
    if (f.bytes) return !CoveredByDriver(f, rec, drv);
    return true;
}

// Writes the fields as key = value lines that ParseRecord can read back. `drv` matters only for
// ports, where it decides whether raw bytes are left to the driver table.
void PrintRecord(std::ostream& out, const uint8_t* rec, std::span<const Field> fields, bool port,
                 const PortDriver* drv = nullptr) {
    for (const Field& f : fields) {
        if (!Shown(f, rec, port, drv)) continue;
        if (f.ipv4) {
            out << f.name << " = \"" << unsigned(rec[f.offset]) << "." << unsigned(rec[f.offset + 1]) << "."
                << unsigned(rec[f.offset + 2]) << "." << unsigned(rec[f.offset + 3]) << "\"\n";
            continue;
        }
        if (f.bytes) {
            // Driver bytes are shown only when they hold anything.
            bool any = false;
            // Leaving out a field of zeros loses nothing, since a new record starts with zeros.
            for (std::size_t i = 0; i < f.width; ++i) any = any || rec[f.offset + i] != 0;
            if (!any) continue;
            out << f.name << " = [";
            for (std::size_t i = 0; i < f.width; ++i) out << (i ? ", " : "") << unsigned(rec[f.offset + i]);
            out << "]\n";
            continue;
        }
        // Cleared first, because fewer than eight bytes are copied and the rest must be zero.
        uint64_t value = 0;
        std::memcpy(&value, rec + f.offset, f.width);
        out << f.name << " = ";
        // A link type above 2 has no name and is printed as a number, which ParseField accepts as
        // well.
        if (std::strcmp(f.name, "linkType") == 0 && value < std::size(kLinkNames))
            out << '"' << kLinkNames[value] << "\"\n";
        else if (f.hex)
            out << "0x" << std::hex << std::setw(int(2 * f.width)) << std::setfill('0') << value << std::dec
                << "\n";
        else
            out << value << "\n";
    }
}

// The port's [port.driver] table: its name, the settings in ComInfo bytes
// (unless their raw field is shown) and those given by name.
void PrintDriverTable(std::ostream& out, const uint8_t* rec, uint16_t segment, const PortDriver& drv,
                      const std::vector<zul::DriverSetting>& named) {
    // Everything in this branch is written as TOML comments, so the dump can still be parsed
    // without the driver's description.
    if (!drv.described) {
        // Without its description no setting can be checked: noted, left out.
        out << "# [port.driver] name = " << zuldrv::TomlString(drv.name) << ": " << drv.error << "\n";
        for (const zul::DriverSetting& n : named)
            if (n.segment == segment && n.name != "name") out << "#   " << n.name << " = " << n.value << "\n";
        return;
    }
    // In TOML this header applies to the latest [[port]], and keys after it belong to the driver.
    // It must therefore come after the port's own fields.
    out << "[port.driver]\nname = " << zuldrv::TomlString(drv.name) << "\n";
    for (const zuldrv::SettingDesc& s : drv.desc.settings) {
        if (!s.inComInfo) continue;
        const Field* raw = RawFieldAt(s.offset);
        bool any = false;
        for (std::size_t i = 0; i < s.size; ++i) any = any || rec[s.offset + i];
        // A setting is printed only when its raw field is not, as ParseDriverTable refuses the two
        // together. Settings whose bytes are all zero are left out, like raw fields.
        if (any && !(raw && Shown(*raw, rec, true, &drv))) out << s.name << " = " << zuldrv::SettingFromComInfo(s, rec) << "\n";
    }
    for (const zul::DriverSetting& n : named) {
        if (n.segment != segment || n.name == "name") continue;
        const zuldrv::SettingDesc* s = drv.desc.Find(n.name);
        // Text and addresses need quotes in TOML; the other types are written as they stand. A
        // name the driver doesn't know is quoted too.
        const bool quoted = !s || s->type == zuldrv::SettingType::text || s->type == zuldrv::SettingType::ipv4;
        // A setting the description lacks is turned into a comment, because as a key it would make
        // the dump fail to parse.
        out << (s ? "" : "# not a setting of the driver: ") << n.name << " = "
            << (quoted ? zuldrv::TomlString(n.value) : n.value) << "\n";
    }
}

// Finds the driver through the entry called "name" that belongs to this segment. An empty name in
// the result means that the port has none, and DumpProject then prints no driver table.
PortDriver DriverOf(uint16_t segment, const std::vector<zul::DriverSetting>& named) {
    PortDriver drv;
    for (const zul::DriverSetting& n : named)
        if (n.segment == segment && n.name == "name") drv.name = n.value;
    if (!drv.name.empty()) drv.described = zuldrv::LoadDriverDesc(drv.name, drv.desc, drv.error);
    return drv;
}

}  // namespace

// Builds the result in local variables and hands it over only at the end, so after a failure `out`
// and `namedOut` are as the caller left them and `error` says where it went wrong. `namedOut` may
// be null when the named settings are not wanted.
bool ParseDescription(std::string_view text, const std::string& source, zul::ProjectDesc& out, std::string& error,
                      std::vector<zul::DriverSetting>* namedOut) {
    toml::table root;
    if (!zuldrv::ParseToml(text, source, root, error)) return false;
    zul::ProjectDesc desc;
    std::vector<zul::DriverSetting> named;
    for (const auto& [key, node] : root) {
        bool ok = true;
        if (key.str() == "sysByteOder") {
            uint64_t v = 0;
            ok = ParseInt(node, 2, v);
            if (!ok) error = At(source, node) + "sysByteOder must be a whole number from 0 to 65535";
            desc.sysByteOder = static_cast<uint16_t>(v);
        } else if (key.str() == "port") {
            ok = ParseRecords(node, "port", kComInfoFields, desc.segments, source, named, error);
        } else if (key.str() == "register") {
            ok = ParseRecords(node, "register", kRegisterFields, desc.registers, source, named, error);
        } else {
            ok = false;
            error = At(source, node) + "unknown key \"" + std::string(key.str()) + "\"";
        }
        if (!ok) return false;
    }
    out = std::move(desc);
    if (namedOut) *namedOut = std::move(named);
    return true;
}

// Prints as much as can be read and returns 1 if any part was damaged, else 0. Damage is noted in
// TOML comments and does not end the dump: an unreadable port table still leaves the registers to
// be tried.
int DumpProject(const zul::ByteSource& src, std::ostream& out, const std::vector<zul::DriverSetting>& named) {
    zul::ProjectReader project(src);
    int status = 0;
    auto damaged = [&](const std::string& what) {
        out << "# " << what << "\n";
        status = 1;
    };
    out << "# project file of " << src.Size() << " bytes, as zul reads it\n";
    if (!project.LongEnough()) damaged("zul rejects this file: shorter than 200 bytes");

    uint16_t order = 0;
    if (project.SysByteOrder(order))
        out << "sysByteOder = " << order << "\n";
    else
        damaged("system block outside the file");

    // Records of one table, up to the first that is not inside the file.
    auto records = [&](auto rec, uint32_t count, const char* table, const char* what, auto read,
                       std::span<const Field> fields) {
        // `count` comes from the file and may be far too large when that is damaged. Stopping at
        // the first unreadable record keeps the loop from running through billions of them.
        for (uint32_t i = 0; i < count; ++i) {
            if (!read(i, rec)) {
                damaged(std::string(what) + " " + std::to_string(i) + " outside the file");
                return;
            }
            out << "\n[[" << table << "]]  # " << what << " " << i << "\n";
            const auto* bytes = reinterpret_cast<const uint8_t*>(&rec);
            if (fields.data() != kComInfoFields) {
                PrintRecord(out, bytes, fields, false);
                continue;
            }
            // The index in the file is the segment number that ParseRecords gave the port's
            // settings, so `i` finds them again.
            const PortDriver drv = DriverOf(uint16_t(i), named);
            PrintRecord(out, bytes, fields, true, &drv);
            if (!drv.name.empty()) PrintDriverTable(out, bytes, uint16_t(i), drv, named);
        }
    };

    uint32_t ports = 0;
    if (project.ComPorts(ports)) {
        // The count is only a comment: a description has no key for it, since it follows from the
        // number of [[port]] tables.
        out << "# ComPorts = " << ports << "\n";
        // The empty record passed here only tells the generic lambda which type to read into.
        records(ComInfo{}, ports, "port", "segment",
                [&](uint32_t i, ComInfo& ci) { return project.Segment(i, ci); }, kComInfoFields);
    } else {
        damaged("segment table outside the file");
    }
    uint32_t regs = 0;
    if (project.RegAmount(regs)) {
        out << "\n# RegAmount = " << regs << "\n";
        records(RegRequest{}, regs, "register", "register",
                [&](uint32_t i, RegRequest& r) { return project.Register(i, r); }, kRegisterFields);
    } else {
        damaged("register table outside the file");
    }
    return status;
}

}  // namespace zulproj
