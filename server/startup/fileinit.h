// Start-up configuration of one port: its communication settings (from the
// project file or the gateway box's port files), every file name of the port,
// the client FIFOs, the downloaded or freshly prepared org, data and index
// files; and the run-time checks for changed settings, disabled stations and a
// new slave number.
#pragma once

#include "zul_state.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace zul {

// Results of RdUserFile besides 0 and -1 (-1: the organisation list could not
// be built; start-up goes on).
inline constexpr int kRdNoSettings = -2;    // printed "Get cominfo failed..."
inline constexpr int kRdNameTooLong = -3;   // a file name does not fit
inline constexpr int kRdUnsafeFolder = -4;  // the port folder is not zul's own
inline constexpr int kRdNoFolder = -5;      // the volatile folder or the port folder cannot be made or opened
inline constexpr int kRdPortInUse = -6;     // another process holds the port's lock: it serves the port

// Every file name of the port is kept to this many bytes with its terminating
// zero, as the panel's clients hold them.
inline constexpr std::size_t kNameBytes = 64;

// Serial settings of one port in the SRW settings file: the first 12 bytes of
// its block at 400 + 100 x portNo.
struct SrwComPara {
    uint32_t baudRate;    // 0: no settings for this port
    uint16_t dataBits;
    uint16_t stopBits;
    uint16_t parity;
    uint16_t serialMode;
};
static_assert(sizeof(SrwComPara) == 12);

inline constexpr uint64_t SrwBlockPos(uint16_t portNo) { return 400 + 100 * uint64_t(portNo); }
inline constexpr uint64_t SrwStationPos(uint16_t portNo) { return SrwBlockPos(portNo) + 20; }
// Byte of the change flag file that flags segment (or port) `i`.
inline constexpr uint64_t ChangeFlagPos(uint16_t i) { return 20 + uint64_t(i); }

// True on a gateway box (its port index exists under the root).
bool IsGatewayBox(const Zul& z);

// Fills comInfo (and sysByteOder on a panel) for segment `segIndex`: 0, or -1
// with a message when the settings cannot be read whole.
int GetComInfo(Zul& z, const std::string& projectPath, uint16_t segIndex);

// 1 when the SRW settings file holds a whole serial settings record with a
// non-zero baud rate for comInfo.portNo (stored in `out`), else 0.
int CheckSRWComPara(const Zul& z, SrwComPara& out);
// Copies each valid value of `para` into `ci`; invalid ones keep the old value.
void Copy2ComInfo(ComInfo& ci, const SrwComPara& para);

// Derives every file name of the port from comInfo, paths.volatileDir and
// paths.RcpDataDir. 0, or -1 after naming the first name that does not fit
// kNameBytes (nothing is set then).
int SetPortFileNames(Zul& z);

// Start-up configuration (see the file comment). 0; -1 when the organisation
// list could not be built; kRdNoSettings or kRdNameTooLong when the process
// must end (main ends it, nothing else has been written by then),
// kRdUnsafeFolder when the port folder exists but is not zul's (see
// OpenTrustedFolders; nothing has been written in it), kRdNoFolder when the
// port folder cannot be made, and kRdPortInUse when another zul serves it
// (its lock, z.portLock, is taken before anything is written in the folder).
int RdUserFile(Zul& z, const std::string& projectPath, const std::string& volatileDir, uint16_t segIndex);

// Copies every regular file of folder `from` (names not starting with '.')
// over the files of the same name in folder `to`, each under a write lock and
// forced to storage. Returns the number of files copied, -1 when `from`
// cannot be read; a file that cannot be copied is reported and skipped.
int CopyFolderFiles(const Zul& z, const std::string& from, const std::string& to);

// Gives every node of the org file the current time as its time stamp.
void RenewOrgStamps(Zul& z);

// Switches serial `port` to `mode` (ComModeRequest) through the panel's
// misc device; a missing device is reported and nothing else happens.
void COM_SetMode(const Zul& z, int port, int mode);

// Run-time checks of the main loop.
void CheckIfComChg(Zul& z, uint16_t segIndex);
void CheckStaionEnable(Zul& z);
void CheckSlaveNo(Zul& z);

// Calls `onRegister` for every register of the project's register table whose
// portNo is `portNo` and whose word at offset 6 is 0, in table order. The whole
// table is read and checked first, so a damaged file enters nothing. 0; -1
// when the file cannot be read or the table is damaged (message printed), or
// as soon as `onRegister` returns non-zero.
int ReadProjectRegisters(const std::string& projectPath, uint16_t portNo,
                         const std::function<int(const RegRequest&)>& onRegister);

}  // namespace zul
