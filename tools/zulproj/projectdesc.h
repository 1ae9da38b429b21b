// zulproj's text side: the TOML description of a project file, and the dump
// of what zul reads from any project file.
//
// Description:
//   sysByteOder = 1                      # system byte order code
//   [[port]]                             # one per communication segment, in order
//   linkType = "com"                     # "com", "can", "tcp" or 0..255
//   portNo = 2
//   baudRate = 9600 ...                  # every ComInfo field by name
//   plcAddress = "192.168.1.10"          # bytes 16..19 as an IPv4 address, first
//                                        #   octet in byte 16 (instead of baudRate)
//   reserved2 = [1, 2]                   # driver bytes 22..35 (reserved0: 0..3,
//                                        #   reserved1: 5..7, reserved3: 45..59)
//   [port.driver]                        # or the driver's settings by name:
//   name = "NAME"                        #   its description (tools/drvdesc) says
//   tcpPort = 1502                       #   which go into those bytes and which
//                                        #   to the settings file beside the project
//   [[register]]                         # the register table, in order
//   portNo = 2
//   plcno = 1 ...                        # every RegRequest field by name
//   s7 = "DB10.DBW4"                     # or, for an S7 port, the S7 spelling
//                                        #   (regid, areaNo, addr, widthCode;
//                                        #   width 1 unless given)
// Every key is optional (0 when left out); an unknown key, a value that does
// not fit its field, a wrong type or two names for the same bytes is an error
// naming its line. The dump shows a TCP port's address dotted and, for a port
// whose driver the settings file names, the driver's settings by name (a raw
// reservedN list where it holds bytes the description does not name).
#pragma once

#include <zul/drvsettings.h>
#include <zul/projectfile.h>

#include <ostream>
#include <string>
#include <string_view>

namespace zulproj {

// Parses `text`; false with a message naming `source` and the line on error.
// The ports' named driver settings (and their drivers' names) go to `named`.
bool ParseDescription(std::string_view text, const std::string& source, zul::ProjectDesc& out, std::string& error,
                      std::vector<zul::DriverSetting>* named = nullptr);

// Writes, as a description that ParseDescription reads back, everything zul
// would read from the project file in `src`; parts that cannot be read are
// noted in comments. 0 when the whole file could be read as zul reads it,
// 1 when zul would reject it or part of it is damaged.
// `named`: the project's settings file, for the ports' [port.driver] tables.
int DumpProject(const zul::ByteSource& src, std::ostream& out, const std::vector<zul::DriverSetting>& named = {});

}  // namespace zulproj
