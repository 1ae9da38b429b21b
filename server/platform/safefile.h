// Opening the files and FIFOs of zul's folders without trusting whatever else
// may stand at their names: zul runs as root, and its port folder is shared
// with the clients' group. Every entry is reached relative to a folder
// descriptor (the port, volatile and retentive folders are opened once at
// start-up), never through a symlink at its own name, and is taken only when
// it is of the expected kind and owned by zul's user (or root). What zul
// creates it creates exclusively, with the modes below whatever the umask.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace zul {

// Files and FIFOs: zul's user and the clients' group read and write, others
// nothing. The port folder: the same, and new entries inherit its group.
inline constexpr mode_t kSharedFileMode = 0660;
inline constexpr mode_t kPortFolderMode = 02770;

// Descriptors of the port, volatile and retentive folders, opened once at
// start-up, and the paths they were opened by; -1 when not opened (files are
// then reached by their paths).
struct TrustedFolders {
    std::string portDir, volatileDir, retentiveDir;
    int port = -1, vol = -1, ret = -1;
    // A file made in the port folder is shared from its open on: the folder
    // gives it the clients' group (set-group-ID, of that group) and the
    // umask, as the folders were opened, leaves kSharedFileMode whole.
    bool portMakesShared = false;
    TrustedFolders() = default;
    TrustedFolders(const TrustedFolders&) = delete;
    TrustedFolders& operator=(const TrustedFolders&) = delete;
    ~TrustedFolders() { Close(); }
    void Close();
};

// The clients' group: the group named by ZUL_GROUP (default "zul"), or zul's
// own group when there is no such group. Looked up once per group name.
gid_t ClientGroup();

// Results of OpenTrustedFolders besides 0.
inline constexpr int kFolderUnsafe = -1;    // the port folder is not zul's own: zul must not serve it
inline constexpr int kFolderMissing = -2;   // the volatile folder or the port folder cannot be opened or made

// Opens the volatile and retentive folders and makes or opens the port folder
// `portDir` (a folder inside `volatileDir`) with kPortFolderMode and the
// clients' group, into `f`. 0; kFolderUnsafe (with a message) when the port
// folder exists but is not a folder of zul's user, or is writable by others;
// kFolderMissing (with the path and the system's error) when the volatile
// folder cannot be opened or the port folder not be made. Called again (the
// port folder was removed and is made anew), each new descriptor takes the
// number of the old one, so other threads using `f` meanwhile never meet a
// closed or reused descriptor; a folder that cannot be opened keeps its old one.
int OpenTrustedFolders(TrustedFolders& f, const std::string& portDir, const std::string& volatileDir,
                       const std::string& retentiveDir);

// Opens the regular file `path` (access O_RDONLY, O_WRONLY or O_RDWR) owned by
// zul's user or root, without following a symlink at its name. -1 with errno
// set: ELOOP a symlink, EISDIR a folder, EINVAL another kind, EPERM a file of
// another user.
int OpenOwnFile(const TrustedFolders& folders, const std::string& path, int access);

// OpenOwnFile with one open: kind and owner are checked on the open
// descriptor, which a FIFO or terminal at the name cannot hold up. Its size
// in `size` when given. -1 with errno set as OpenOwnFile's.
int OpenOwnFileChecked(const TrustedFolders& folders, const std::string& path, int access, off_t* size = nullptr);
// Reads zul's own regular file `path` (as OpenOwnFileChecked takes it) into
// `into`: the bytes read (fewer when the file is shorter), or nothing with
// errno set as OpenOwnFile's.
std::optional<std::size_t> ReadOwnFile(const TrustedFolders& folders, const std::string& path,
                                       std::span<uint8_t> into);

// Reads `fd` from its start into `into`: the bytes read (fewer at its end or
// on an error).
std::size_t ReadFromStart(int fd, std::span<uint8_t> into);

// Creates `path` exclusively (kSharedFileMode, the clients' group: straight
// from the open where portMakesShared, as under the packaged service's umask
// 0007, else set afterwards); when zul's
// own regular file is there already, opens it instead (`created` false). Any
// other entry at the name is removed first, with a message. -1 with errno.
int CreateOwnFile(const TrustedFolders& folders, const std::string& path, int access, bool* created = nullptr);

// Makes the FIFO `path` unless zul's own FIFO is there; any other entry at
// the name is removed first, with a message. 0 or -1.
int MakeOwnFifo(const TrustedFolders& folders, const std::string& path);
// Opens zul's own FIFO `path` without blocking; -1 with errno for anything else.
int OpenOwnFifo(const TrustedFolders& folders, const std::string& path, int access);

// Renames zul's entry `from` to `to` (both reached as above; `to` is replaced
// whole, so a reader sees the old entry or the new one, never a part). 0 or
// -1 with errno.
int RenameOwnEntry(const TrustedFolders& folders, const std::string& from, const std::string& to);
// Removes the entry `path` (a missing entry is no error). 0 or -1 with errno.
int RemoveOwnEntry(const TrustedFolders& folders, const std::string& path);

// True when anything at all stands at `path` (a symlink is not followed).
bool EntryExists(const TrustedFolders& folders, const std::string& path);
// The same, with what stands there in `st`.
bool StatEntry(const TrustedFolders& folders, const std::string& path, struct stat& st);

// Opens an input file for reading: a regular file, not through a symlink at
// its name, whoever owns it. -1 with errno.
int OpenRegularInput(const std::string& path);

// Writes all `len` bytes to `fd` (again after EINTR); false with errno set.
bool WriteAll(int fd, const void* data, std::size_t len);

// A stdio stream on `fd` (closed when the stream cannot be made).
std::FILE* StreamOf(int fd, const char* mode);

}  // namespace zul
