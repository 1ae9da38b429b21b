/*
 * Prepares a port at start-up and takes over settings that other programs change. RdUserFile runs
 * the start-up in a fixed order: connection settings, the paths derived from them, the trusted
 * folders, the port lock, the FIFOs and at last the org, data and index files, which are copied
 * from a downloaded set, repaired after an earlier run or built from the project file. Later steps
 * rely on the `z.settings`, `z.paths` and `z.folders` that earlier ones filled, so the order
 * cannot be changed freely. CheckIfComChg, CheckStaionEnable and CheckSlaveNo read settings files
 * under a whole-file lock and put the values into `z.settings`.
 */
#include "fileinit.h"

#include "arch.h"
#include "comm.h"
#include "drvedge.h"
#include "datafile.h"
#include "fastlist.h"
#include "keptfile.h"
#include "orglist.h"
#include "repair.h"
#include "safefile.h"
#include "storage.h"
#include "zulpaths.h"
#include "zultime.h"

#include <zul/portfiles.h>
#include <zul/projectfile.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zul {

namespace {

using File = std::unique_ptr<std::FILE, FileCloser>;

// Follows symlinks and checks no owner, so it is used here for reading only; files to be written
// go through the safefile.h functions. On failure the pointer is null and errno is still fopen's.
File Open(const std::string& path, const char* mode) { return File(std::fopen(path.c_str(), mode)); }

void Damaged(const std::string& path, const char* what) {
    ZulLog("*ZUL*%s damaged: %s\r\n", path.c_str(), what);
}

// Settings are taken only for a link type that names a port folder.
int AcceptComInfo(Zul& z, const ComInfo& ci) {
    // SetPortFileNames builds the paths from this same name, so an unknown type has to stop here,
    // before the stored settings are replaced.
    if (PortFolderName(ci.linkType, ci.portNo).empty()) {
        ZulLog("*ZUL*unknown linkType=%d\r\n", ci.linkType);
        return -1;
    }
    z.settings.comInfo = ci;
    return 0;
}

// Works in two steps: the index file gives the entry for `segIndex`, and that entry names the
// settings file holding the ComInfo. Every failure is logged and returns -1 with `z.settings`
// unchanged.
int GetKelpaComInfo(Zul& z, uint16_t segIndex) {
    ZulLog("*ZUL*kelpa portindex find...loading...\r");
    const std::string indexPath = RootPath(z, kKelpaPortIndex);
    File index = Open(indexPath, "rb");
    if (!index) {
        ZulLog("open vavov.bin error: %s: %s\n", indexPath.c_str(), std::strerror(errno));
        return -1;
    }
    ByteSource indexSrc(index.get());
    uint16_t count = 0;
    if (!ReadKelpaPortCount(indexSrc, count)) {
        Damaged(indexPath, "no port count");
        return -1;
    }
    // Indexes count from 0: with 3 ports, 2 is the last one taken and 3 is refused. A count of 0
    // refuses every index.
    if (segIndex >= count) {
        ZulLog("Port not find,KelpaPorts=%d,ComSegIndex=%d\n", count, segIndex);
        return -1;
    }
    KelpaPortEntry entry;
    if (!ReadKelpaPortEntry(indexSrc, segIndex, entry)) {
        Damaged(indexPath, "port entry outside the file");
        return -1;
    }
    const std::string portPath = KelpaPortFileName(RootPath(z, kKelpaDir), entry);
    if (portPath.empty()) {
        ZulLog("*ZUL*port kind %d names no settings file,ComSegIndex=%d\r\n", entry.kind, segIndex);
        return -1;
    }
    ZulLog("*ZUL*Read config form %s\r\n", portPath.c_str());
    File port = Open(portPath, "rb");
    if (!port) {
        ZulLog("open %s error: %s\n", portPath.c_str(), std::strerror(errno));
        return -1;
    }
    ComInfo ci{};
    if (!ReadKelpaComInfo(ByteSource(port.get()), ci)) {
        Damaged(portPath, "shorter than 60 bytes");
        return -1;
    }
    return AcceptComInfo(z, ci);
}

// The project file, open, when it is there and long enough (else a message).
File OpenProject(const std::string& projectPath) {
    // The length is checked once here, so both users of the project file get a file that has
    // passed it; a file that is too short is closed again on return.
    File f = Open(projectPath, "rb");
    if (!f) {
        ZulLog("open vavov.bin error: %s: %s\n", projectPath.c_str(), std::strerror(errno));
        return nullptr;
    }
    if (!ProjectReader(ByteSource(f.get())).LongEnough()) {
        ZulLog("vavov.bin size <200 byte: %s\n", projectPath.c_str());
        return nullptr;
    }
    return f;
}

int GetProjectComInfo(Zul& z, const std::string& projectPath, uint16_t segIndex) {
    File f = OpenProject(projectPath);
    if (!f) return -1;
    ByteSource src(f.get());
    ProjectReader project(src);
    uint16_t order = 0;
    if (!project.SysByteOrder(order)) {
        Damaged(projectPath, "system block outside the file");
        return -1;
    }
    // Stored before the port checks, so the byte order stays set even when a later step returns
    // -1.
    z.settings.sysByteOder = order;
    ZulLog("*ZUL*sys byte oder=%x\r\n", order);
    uint32_t ports = 0;
    if (!project.ComPorts(ports)) {
        Damaged(projectPath, "segment table outside the file");
        return -1;
    }
    if (segIndex >= ports) {
        ZulLog("Port not find,ComPorts=%d,ComSegIndex=%d\n", static_cast<int>(ports), segIndex);
        return -1;
    }
    ComInfo ci{};
    if (!project.Segment(segIndex, ci)) {
        Damaged(projectPath, "segment outside the file");
        return -1;
    }
    f.reset();
    if (AcceptComInfo(z, ci) != 0) return -1;
    // Only link type 0 lets the SRW record override the project's settings. AcceptComInfo must
    // have run before: CheckSRWComPara finds the record by the port number stored there, and
    // Copy2ComInfo changes the stored settings, not the local `ci`.
    if (ci.linkType == 0) {
        SrwComPara para{};
        if (CheckSRWComPara(z, para)) Copy2ComInfo(z.settings.comInfo, para);
    }
    return 0;
}

// `fmt` must take exactly one string, the path.
void LogOpenError(const char* fmt, const std::string& path) {
    ZulLog(fmt, path.c_str());
    ZulPerror("fopen:");
}

// A settings file that another program changes, opened under a blocking
// whole-file lock: for update with a write lock, else read-only with a read
// lock. Null when the file is not there (silently) or cannot be opened.
File OpenSettingsFile(const Zul& z, const std::string& path, bool update) {
    if (!FileExists(path)) return nullptr;
    // A file zul writes must be its own (or root's), not one that a symlink
    // at a shared name such as /tmp's leads to.
    File f = update ? File(StreamOf(OpenOwnFile(z.folders, path, O_RDWR), "r+")) : Open(path, "r");
    if (!f) {
        LogOpenError(update ? "*ZUL*RW open file %s error\n\r\n" : "*ZUL*RO open file %s error\r\n", path);
        return nullptr;
    }
    // Locked before the stream is handed out, so a caller cannot read ahead of the lock.
    LockWholeFile(f.get(), update);
    return f;
}

// Creates `path` (truncating it) under a write lock, optionally with content.
void CreateListFile(Zul& z, const std::string& path, const void* content, std::size_t len) {
    ListFile f;
    if (FsOpenFileCreat(z, path, f) != 0) return;
    // With `len` 0 the file stays empty and `content` may be null, as for the data and index
    // files.
    if (len) f.WriteAt(0, content, len);
}

// Copies one file into the port folder under a read lock on the source and a write lock on the
// target. A source that is a symlink or not a regular file is refused by OpenRegularInput. False
// when either file could not be opened or some step of the copy failed.
bool CopyOneFile(const Zul& z, const std::string& from, const std::string& to) {
    File in(StreamOf(OpenRegularInput(from), "rb"));
    if (!in) {
        LogOpenError("*ZUL*RO open file %s error\r\n", from);
        return false;
    }
    LockWholeFile(in.get(), false);
    // Open without truncating, lock, then truncate: a client reading the old
    // file under its lock never sees a half-written one. Like "cp -f", an
    // entry that is not zul's own file is removed and made anew.
    const int fd = CreateOwnFile(z.folders, to, O_WRONLY);
    // `out` owns `fd` from here on, and StreamOf closes it if no stream can be made. The
    // descriptor is used directly below only while `out` lives.
    File out(StreamOf(fd, "wb"));
    if (!out) {
        LogOpenError("*ZUL*RW creat file %s error\n\r\n", to);
        return false;
    }
    LockWholeFile(out.get(), true);
    NoteListFileWrite(z, to);
    // Putting a "w" stream on an open descriptor does not truncate the file. Without this, copying
    // 10 bytes over a file of 30 would leave 20 old bytes at its end.
    bool ok = ::ftruncate(fd, 0) == 0;
    char buf[8192];
    while (ok) {
        std::size_t n = std::fread(buf, 1, sizeof buf, in.get());
        if (n && std::fwrite(buf, 1, n, out.get()) != n) ok = false;
        // A short read means the end or an error, and ferror tells which. 20000 bytes arrive as
        // 8192, 8192 and 3616; a file of exactly 8192 bytes takes a second read that returns 0.
        if (n < sizeof buf) {
            ok = ok && !std::ferror(in.get());
            break;
        }
    }
    // fflush stands first so that it runs even after a failed write. Errors on bytes still in the
    // buffer show up here; closing the stream later reports nothing.
    ok = std::fflush(out.get()) == 0 && ok;
    FsSync(out.get());
    if (!ok) ZulLog("*ZUL*copy %s to %s failed\r\n", from.c_str(), to.c_str());
    return ok;
}

// The panel's fixed download folder holds a complete downloaded set.
bool HasDownloadedSet(const Zul& z) {
    const std::string& d = z.paths.downloadDir;
    // All three files are needed: a folder lacking one of them is treated as holding no download.
    return FileExists(d + kOrgFile) && FileExists(d + kDataFile) && FileExists(d + kIndexFile);
}

int UseDownloadedFiles(Zul& z) {
    const Paths& p = z.paths;
    // The message keeps the shell form by which the panel's tools know it.
    ZulLog("*ZUL*download orgfile find,cpy cmd=cp -f %s* %s\r\n", p.downloadDir.c_str(), p.DataDir.c_str());
    // Takes over the regular files of the folder whatever their names, not just the three that
    // HasDownloadedSet asks for; names beginning with a dot are left out.
    CopyFolderFiles(z, p.downloadDir, p.DataDir);
    if (!FileExists(p.OrgFileName)) {
        ZulLog("*ZUL*ORG CPY FAILED?\r");
        return 0;
    }
    RenewOrgStamps(z);
    return 0;
}

// Brings the list files into a usable state in one of three ways: an existing org file is repaired
// and completed; without one, a data file found alone is thrown away, and in both remaining cases
// the org file is filled from the project. 0, or -1 when one of these steps fails.
int PrepareDataFiles(Zul& z, const std::string& projectPath) {
    const Paths& p = z.paths;
    ZulLog("*ZUL*No download orgfile find,build one\r");
    // Both answers are taken before anything is created: afterwards the files exist either way,
    // and the cases below could no longer be told apart.
    const bool orgExisted = FileExists(p.OrgFileName);
    const bool dataExisted = FileExists(p.DataFileName);
    if (!orgExisted) {
        const OrgHeader empty{};
        CreateListFile(z, p.OrgFileName, &empty, sizeof empty);
    }
    if (!dataExisted) CreateListFile(z, p.DataFileName, nullptr, 0);
    if (!FileExists(p.IndexFileName)) CreateListFile(z, p.IndexFileName, nullptr, 0);

    if (orgExisted) {
        // Left by an earlier run, which may have ended at any instant: repaired,
        // every value read again, and the project's registers completed.
        const RepairResult repaired = RepairListFiles(z, true);
        if (!repaired.ok) return -1;
        // Only a negative result is a failure; zero and positive ones both count as success.
        return CompleteProjectRegisters(z, repaired.keys) < 0 ? -1 : 0;
    }
    if (dataExisted) {
        // Slots of an org file that is gone: start the data file afresh. It is
        // made again at once, because new nodes append their slots to it.
        if (std::remove(p.DataFileName.c_str()) != 0) {
            ZulLog("Error!Can not remove data.bin");
            return -1;
        }
        CreateListFile(z, p.DataFileName, nullptr, 0);
    }
    if (InitOrgFromFile(z, projectPath) != 0) {
        ZulLog("Init org from file failed");
        return -1;
    }
    InitIndexMap(z);
    return 0;
}

// A failure is only logged, and start-up goes on without the FIFO. `failFmt` must take one string,
// the path.
void MakeFifo(const Zul& z, const std::string& path, const char* failFmt) {
    if (MakeOwnFifo(z.folders, path) != 0) ZulLog(failFmt, path.c_str());
}

}  // namespace

// Decided by the presence of the port index file alone and looked up again at each call.
bool IsGatewayBox(const Zul& z) { return FileExists(RootPath(z, kKelpaPortIndex)); }

int GetComInfo(Zul& z, const std::string& projectPath, uint16_t segIndex) {
    if (IsGatewayBox(z)) return GetKelpaComInfo(z, segIndex);
    return GetProjectComInfo(z, projectPath, segIndex);
}

// Returns 1 when a complete record with a nonzero baud rate was found for the stored port number,
// else 0. `out` is untouched when there is no whole record, but it is filled when only the baud
// rate is 0, so callers must go by the result.
int CheckSRWComPara(const Zul& z, SrwComPara& out) {
    const std::string path = RootPath(z, kSrwSettingsFile);
    if (!FileExists(path)) return 0;
    File f = Open(path, "rb");
    if (!f) return 0;
    ByteSource src(f.get());
    const uint64_t pos = SrwBlockPos(z.settings.comInfo.portNo);
    SrwComPara para{};
    // A record cut short by the end of the file is no settings record.
    if (src.Size() <= pos || !src.ReadAt(pos, &para, sizeof para)) return 0;
    ZulLog("*ZUL*Get bps form SRW:%d,%d,%d,%d,%d\r\n", static_cast<int>(para.baudRate), para.dataBits,
           para.stopBits, para.parity, para.serialMode);
    out = para;
    return para.baudRate != 0 ? 1 : 0;
}

// Each field is judged by itself, and one out of range keeps its present value. A record with
// baudRate 9600, dataBits 9, stopBits 1, parity 3 and serialMode 5 changes the baud rate and the
// stop bits only. A baud rate of exactly 100 is not taken.
void Copy2ComInfo(ComInfo& ci, const SrwComPara& para) {
    if (para.baudRate > 100) ci.baudRate = para.baudRate;
    if (para.dataBits == 7 || para.dataBits == 8) ci.dataBits = static_cast<uint8_t>(para.dataBits);
    if (para.stopBits == 1 || para.stopBits == 2) ci.stopBits = static_cast<uint8_t>(para.stopBits);
    if (para.parity <= 2) ci.parity = static_cast<uint8_t>(para.parity);
    if (para.serialMode <= 2) ci.serialMode = para.serialMode;
}

// Needs the accepted link type and port number in `z.settings`, and `volatileDir` and `RcpDataDir`
// already set in `z.paths`. Returns -1 when the link type has no folder name or a path is too
// long.
int SetPortFileNames(Zul& z) {
    const std::string name = PortFolderName(z.settings.comInfo.linkType, z.settings.comInfo.portNo);
    if (name.empty()) return -1;
    const std::string folder = "/" + name + "/";
    // The names are built in a copy that replaces `z.paths` only at the very end, so a failure
    // leaves the old paths whole.
    Paths p = z.paths;
    // `V` and `W` refer into `p` itself, so volatileDir and RcpDataDir must not be assigned below.
    const std::string& V = p.volatileDir;
    const std::string& W = p.RcpDataDir;
    p.DataDir = V + folder;
    p.downloadDir = RootPath(z, kDownloadBase) + folder;
    p.LBName = V + "/lb.dat";
    p.LWName = V + "/lw.dat";
    p.SRWName = V + "/" + kSrwFile;
    p.SRBName = V + "/srb0.dat";
    p.RWName = W + "/rw.dat";
    p.vSRWName = W + "/srw.dat";
    p.vSRBName = W + "/srb.dat";
    p.OrgFileName = p.DataDir + kOrgFile;
    p.DataFileName = p.DataDir + kDataFile;
    p.IndexFileName = p.DataDir + kIndexFile;
    p.TimeoutName = p.DataDir + kTimeoutFlagFile;
    p.ComErrorName = p.DataDir + kComErrorFlagFile;
    p.GuiFifo = p.DataDir + kGuiFifoFile;
    p.LnkFifo = p.DataDir + kLnkFifoFile;
    const bool slave = z.settings.comInfo.masterSlaveMode == 1;
    // An empty name stands for "not a slave": CheckSlaveNo returns at once on it, and it passes
    // the length check below.
    p.SlaveNoName = slave ? p.DataDir + kSlaveNoFile : std::string();

    for (const std::string* name :
         {&p.DataDir, &p.LBName, &p.LWName, &p.SRWName, &p.SRBName, &p.RWName, &p.vSRWName, &p.vSRBName,
          &p.OrgFileName, &p.DataFileName, &p.IndexFileName, &p.TimeoutName, &p.ComErrorName, &p.GuiFifo,
          &p.LnkFifo, &p.SlaveNoName}) {
        // The longest name accepted has kNameBytes - 1 characters; one of exactly kNameBytes is
        // already refused.
        if (name->size() >= kNameBytes) {
            ZulLog("*ZUL*file name too long (%zu bytes, at most %zu): %s\r\n", name->size(), kNameBytes - 1,
                   name->c_str());
            return -1;
        }
    }
    z.paths = std::move(p);
    return 0;
}

namespace {

// One zul per port folder: 0 once this process holds the folder's lock.
int TakePortLock(Zul& z) {
    // The lock file lies inside the port folder, so OpenTrustedFolders must have made or opened
    // that folder first.
    const std::string path = z.paths.DataDir + kPortLockFile;
    switch (z.portLock.Take(z.folders, path)) {
    case PortLock::Outcome::taken: return 0;
    case PortLock::Outcome::held:
        ZulLog("*ZUL*port folder %s is served by zul pid %ld (it holds %s); not started\r\n", z.paths.DataDir.c_str(),
               long(z.portLock.holder()), path.c_str());
        return kRdPortInUse;
    case PortLock::Outcome::failed: break;
    }
    // Reports the errno that Take left behind, so no other call may come between the switch and
    // this message.
    ZulLog("*ZUL*cannot lock %s: %s\r\n", path.c_str(), std::strerror(errno));
    return kRdNoFolder;
}

}  // namespace

// Returns 0 when the port is ready, one of the kRd codes when settings, names, folders or the lock
// fail, or -1 from PrepareDataFiles. The caller must have set `RcpDataDir` before, since only the
// project path and the volatile folder are stored here.
int RdUserFile(Zul& z, const std::string& projectPath, const std::string& volatileDir, uint16_t segIndex) {
    z.paths.projectPath = projectPath;
    z.paths.volatileDir = volatileDir;
    if (GetComInfo(z, projectPath, segIndex) != 0) {
        ZulLog("Get cominfo failed. Need relanch. exit...\n");
        return kRdNoSettings;
    }
    if (SetPortFileNames(z) != 0) return kRdNameTooLong;
    PlcDrvSet(z);

    const Paths& p = z.paths;
    ZulLog("DataDir=%s\n", p.DataDir.c_str());
    ZulLog("downloaddir=%s\n", p.downloadDir.c_str());
    ZulLog("downOrg=%sorg\n", p.downloadDir.c_str());
    ZulLog("downindex=%sindex\n", p.downloadDir.c_str());
    ZulLog("downdatafile=%sdata\n", p.downloadDir.c_str());
    switch (OpenTrustedFolders(z.folders, p.DataDir, p.volatileDir, p.RcpDataDir)) {
    case 0: break;
    case kFolderUnsafe: return kRdUnsafeFolder;
    default: return kRdNoFolder;
    }
    // The FIFOs and list files are touched only after this point, so a second zul started for the
    // same port returns before it can disturb those of the running one.
    if (const int held = TakePortLock(z); held != 0) return held;
    PublishDriverName(z);
    const std::pair<const char*, const std::string*> printed[] = {
        {"LBNAME=%s\n", &p.LBName},           {"LWNAME=%s\n", &p.LWName},
        {"SRWNAME=%s\n", &p.SRWName},         {"SRBNAME=%s\n", &p.SRBName},
        {"RWNAME=%s\n", &p.RWName},           {"vSRWNAME=%s\n", &p.vSRWName},
        {"vSRBNAME=%s\n", &p.vSRBName},       {"orgfile=%s\n", &p.OrgFileName},
        {"datafile=%s\n", &p.DataFileName},   {"indexfile=%s\n", &p.IndexFileName},
        {"TimeoutName=%s\n", &p.TimeoutName}, {"guififo=%s\n", &p.GuiFifo},
        {"lnkfifo=%s\n", &p.LnkFifo},
    };
    for (const auto& [fmt, name] : printed) ZulLog(fmt, name->c_str());

    // With masterSlaveMode 1 no FIFOs are made; the slave number file, whose name SetPortFileNames
    // sets in this mode only, is logged instead.
    if (z.settings.comInfo.masterSlaveMode == 1) {
        ZulLog("SlaveNoName=%s\n", p.SlaveNoName.c_str());
    } else {
        MakeFifo(z, p.GuiFifo, "*ZUL*Could not create gui fifo %s\n\r\n");
        MakeFifo(z, p.LnkFifo, "*ZUL*Could not create lnk fifo %s\n\r\n");
    }

    {
        // The list head is reset under the exclusive lock and before the list files are prepared
        // below.
        std::unique_lock lock(z.lists.fast_rwlock);
        z.lists.OrgFastListHead = ListHead{0, 1, 0, 0};
    }
    z.loop.LogOnAmount = 0;
    z.loop.LoopReStart = 0;
    z.drv.GlobeTimeout = 0;
    z.settings.StationDisable.fill(0);

    // A gateway box goes on to PrepareDataFiles even when a complete downloaded set is there.
    if (!IsGatewayBox(z) && HasDownloadedSet(z)) return UseDownloadedFiles(z);
    return PrepareDataFiles(z, projectPath);
}

// Returns how many files were copied, or -1 when the folder cannot be read. A file that fails to
// copy is logged by CopyOneFile and not counted, and the rest are still tried.
int CopyFolderFiles(const Zul& z, const std::string& from, const std::string& to) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(from.c_str()), ::closedir);
    if (!dir) {
        ZulLog("*ZUL*Could not read folder %s\r\n", from.c_str());
        return -1;
    }
    int copied = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string name = e->d_name;
        if (name.empty() || name[0] == '.') continue;  // as the shell's "*" leaves them out
        // A slash is added only where one is missing, so "/a" and "/a/" both give "/a/org".
        const std::string src = from + (from.ends_with('/') ? "" : "/") + name;
        struct stat st;
        // Folders, FIFOs and entries gone since readdir are passed over silently. stat follows
        // symlinks, so a link to a regular file gets past this test and is then refused, with a
        // message, by CopyOneFile's open.
        if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (CopyOneFile(z, src, to + (to.ends_with('/') ? "" : "/") + name)) ++copied;
    }
    return copied;
}

void RenewOrgStamps(Zul& z) {
    // Taken before the lock, so the time logged at the end includes any wait for it.
    const TimeVal start = z.Now();
    {
        // Held until the block ends, over the whole walk, because the nodes are rewritten in
        // place; the log line comes after its release.
        ListFileLock filesLock = LockListFiles(z);
        ListFile org;
        if (FsOpenFileRW(z, z.paths.OrgFileName, org) != 0) return;
        OrgHeader header{};
        if (!ReadOrgHeader(org, header)) {
            Damaged(z.paths.OrgFileName, "no header");
            return;
        }
        // The walk hands over each node with its offset; it is stamped and written back to that
        // same offset before the walk moves on.
        WalkOrgChain(org, header.firstNode, [&](uint32_t offset, OrgNode& node) {
            StampOrgNode(z, node);
            WriteOrgNode(org, offset, node);
            return WalkStep::Continue;
        });
    }
    ZulLog("*ZUL*load orglist=%d mS\r\n", GetTimePassed(z, start));
}

void COM_SetMode(const Zul& z, int port, int mode) {
    std::string dev = RootPath(z, kZkmiscDevice);
    int fd = ::open(dev.c_str(), O_RDWR);
    if (fd < 0) {
        ZulLog("failed to open file /dev/zkmisc\r");
        return;
    }
    // A request of 0 means there is nothing to set for this port and mode, and the device is left
    // alone. The result of the ioctl is not passed on.
    if (unsigned long req = ComModeRequest(port, mode)) (void)::ioctl(fd, req, 0);
    ::close(fd);
}

// Applies changed serial settings when the segment's flag byte is set, then clears the flag. `f`
// lives to the end of the function, so the write lock covers reading, applying and clearing, and a
// program that takes the lock cannot change the flag in between.
void CheckIfComChg(Zul& z, uint16_t segIndex) {
    File f = OpenSettingsFile(z, RootPath(z, kChangeFlagFile), true);
    if (!f) return;
    uint8_t flag = 0;
    // A file too short to hold the flag counts as a flag of 0: nothing to do.
    if (std::fseek(f.get(), static_cast<long>(ChangeFlagPos(segIndex)), SEEK_SET) != 0 ||
        std::fread(&flag, 1, 1, f.get()) != 1 || flag == 0)
        return;
    ZulLog("*ZUL*Cominfo need change!srb20=%d,ftell=%d\r\n", flag, static_cast<int>(std::ftell(f.get())));

    SrwComPara para{};
    // Without a usable record the settings and the mode stay as they are, but the flag is still
    // cleared below.
    if (CheckSRWComPara(z, para)) {
        ComInfo ci;
        {
            // `callMutex` covers the change to the shared settings; the copy taken under it lets
            // COM_SetMode open the device and run its ioctl without holding the mutex.
            std::lock_guard lock(z.drv.callMutex);
            Copy2ComInfo(z.settings.comInfo, para);
            ci = z.settings.comInfo;
        }
        COM_SetMode(z, ci.portNo, ci.serialMode);
    }
    // The seek that follows does more than find the place: on a stream opened for update, C
    // requires one between a read and the next write.
    const uint8_t cleared = 0;
    // Kept as found: read at the segment index, cleared at the port number (other programs share these bytes).
    if (std::fseek(f.get(), static_cast<long>(ChangeFlagPos(z.settings.comInfo.portNo)), SEEK_SET) == 0)
        std::fwrite(&cleared, 1, 1, f.get());
    // Checked like a list file's write: a failure counts in the storage episode.
    errno = 0;
    // errno was zeroed just before, so an error flag left by the earlier fwrite, with no errno set
    // here, is reported as EIO and not under a stale number.
    if (std::fflush(f.get()) != 0 || std::ferror(f.get()) || ::fsync(fileno(f.get())) != 0)
        StorageFailed(z.storage, RootPath(z, kChangeFlagFile), errno ? errno : EIO);
}

void CheckStaionEnable(Zul& z) {
    // Kept: a write lock although only read, so writers of the file are still held off meanwhile.
    File f = OpenSettingsFile(z, RootPath(z, kSrwSettingsFile), true);
    if (!f) return;
    ByteSource src(f.get());
    // 16 words of 2 bytes, so 32 bytes must be there; they go into a local array first because a
    // failed read may leave it partly filled.
    std::array<uint16_t, 16> words{};
    // Only a whole set of station words replaces the previous one.
    if (src.ReadAt(SrwStationPos(z.settings.comInfo.portNo), words.data(), sizeof words))
        z.settings.StationDisable = words;
}

// Treats the file as a message to be used once: the number is read, stored and the file removed. A
// file that is too short is removed as well, so it is not logged again on the next call; one that
// cannot be opened stays.
void CheckSlaveNo(Zul& z) {
    const std::string& path = z.paths.SlaveNoName;
    if (path.empty()) return;
    {
        // The inner block closes the stream before the file is unlinked below.
        File f = OpenSettingsFile(z, path, false);
        if (!f) return;
        uint16_t slaveNo = 0;
        if (std::fread(&slaveNo, sizeof slaveNo, 1, f.get()) == 1) {
            // Taken for the store alone, the same mutex under which CheckIfComChg changes
            // `comInfo`.
            std::lock_guard lock(z.drv.callMutex);
            z.settings.comInfo.slaveNo = slaveNo;
        } else {
            ZulLog("*ZUL*%s shorter than 2 bytes, ignored\r\n", path.c_str());
        }
    }
    ::unlink(path.c_str());
}

// Hands the project's registers for `portNo` to `onRegister` in table order. Returns 0, or -1 when
// the file cannot be read or `onRegister` returns nonzero, which also ends the loop.
int ReadProjectRegisters(const std::string& projectPath, uint16_t portNo,
                         const std::function<int(const RegRequest&)>& onRegister) {
    // Collected first and handed out later: damage anywhere in the table is found before the first
    // callback, so none runs on half a table, and the project file is closed by then.
    std::vector<RegRequest> mine;
    {
        File f = OpenProject(projectPath);
        if (!f) return -1;
        ByteSource src(f.get());
        ProjectReader project(src);
        uint32_t count = 0;
        if (!project.RegAmount(count)) {
            Damaged(projectPath, "register table outside the file");
            return -1;
        }
        ZulLog("*ZUL*RegAmount=%d\n\r\n", static_cast<int>(count));
        for (uint32_t i = 0; i < count; ++i) {
            RegRequest req{};
            if (!project.Register(i, req)) {
                Damaged(projectPath, "register outside the file");
                return -1;
            }
            // Both conditions must hold: for port 1, a register of port 2 is dropped, and so is
            // one of port 1 whose carried6 is not 0.
            if (req.portNo == portNo && req.carried6 == 0) mine.push_back(req);
        }
    }
    for (const RegRequest& req : mine)
        if (onRegister(req) != 0) return -1;
    return 0;
}

}  // namespace zul
