// Names of the files in a port's data folder (V/com_N/, V/can_N/ or V/tcp_N/), as zul
// creates them and clients open them. Clients and other programs rely on
// every one of these names: never change them.
#pragma once

#include <zul/records.h>

#include <cstdint>
#include <string>

namespace zul {

inline constexpr char kOrgFile[] = "org";            // organisation list
inline constexpr char kDataFile[] = "data";          // register values
inline constexpr char kIndexFile[] = "index";        // group index
inline constexpr char kTimeoutFlagFile[] = "timeout";    // present while the device times out
inline constexpr char kComErrorFlagFile[] = "comerror";  // present while the device fails
inline constexpr char kGuiFifoFile[] = "guififo";
inline constexpr char kLnkFifoFile[] = "lnkfifo";
// The loaded driver's name (one line), from which clients find its
// description (<zul/plcdrv.h>: results, counters file); absent when the
// driver names none.
inline constexpr char kDriverNameFile[] = "driver";
inline constexpr char kLogOnsFile[] = "logons";      // the continuous log-ons (FastEntry records), kept over a restart
// Locked (flock) by the zul serving the port for its whole life; holds its pid.
inline constexpr char kPortLockFile[] = "zul.lock";
// zul's own counters, "key=value" words on one line, replaced about once a
// second: passes run, device results, queue depths (zulctl status --json).
inline constexpr char kStatsFile[] = "stats";
inline constexpr char kSlaveNoFile[] = "slaveno";    // slave mode: the station number zul answers as
// Clients' lock file: byte FILENO locked while a client holds that request number.
inline constexpr char kFilenoLockFile[] = "filenos";
inline constexpr char kRequestFilePrefix[] = "rtData";

// The port's data folder name below the volatile folder: "com_N", "can_N" or
// "tcp_N" by the link type (0, 1, 2) and port number; empty for another link type.
std::string PortFolderName(int linkType, int portNo);

// The panel's system register file in the volatile folder (beside the port
// folders); it holds the watchdog counters.
inline constexpr char kSrwFile[] = "srw0.dat";

// Word address of zul's watchdog counter in the panel's SRW register file,
// one per segment (zul's argument 2).
constexpr uint32_t WatchdogWordAddr(uint16_t segment) { return (uint32_t(segment) + 515) * 2; }

// Request file of a queued one-shot request: "rtData" + FILENO in decimal.
std::string RequestFileName(uint16_t FILENO);
// Reply file of a one-shot request: FILENO in decimal.
std::string ReplyFileName(uint16_t FILENO);

// The index record key of a request's group (groupFirst and mapPcs 0).
IndexRecord IndexKeyOf(const RegRequest& req);
// Map file name of a group, without folder: "im%x_%x_%x_%x" from plcno, regid,
// widthCode, areaNo, with "_%x" and the noRead bit appended when it is 1.
std::string MapFileName(const IndexRecord& rec);

}  // namespace zul
