#pragma once
// The protocol tool: opens a link, identifies the panel (commands 1 and 2) and
// downloads files to it (commands 10, 11, 12).
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commbase.h"

namespace qmtools {

#pragma pack(push, 1)
struct slave_info {
    std::uint32_t hwId;       // hardware model code
    std::uint8_t devId[12];   // device identifier
    std::uint8_t macAddr[6];
    std::uint8_t ipAddr[4];   // first octet first
    std::uint8_t spare;
    std::uint8_t unused;      // not written by command 1
};
struct version_info {
    std::uint8_t runMode;     // 1: normal system; otherwise recovery system
    std::uint8_t reserved;
    std::uint16_t versions[6];
    std::uint8_t tail[3];
    std::uint8_t checksum;    // the reply's checksum byte, copied with the rest
};
#pragma pack(pop)
static_assert(sizeof(slave_info) == 28);
static_assert(sizeof(version_info) == 18);

// What a download reports, on the downloading thread. progress: the caption
// with position of total packets (results come as position 0 of total 1, or 0
// of 0 when the head failed); log: a line of its own. Either may be empty.
struct DownloadCallback {
    std::function<void(const std::wstring& text, int position, int total)> progress;
    std::function<void(const std::wstring& text)> log;
    // A packet (its index in the file) was not acknowledged on the given attempt (1..3).
    std::function<void(int packet, int attempt)> retry;
    // Asked before every packet: true ends the transfer there (e.g. on a signal).
    std::function<bool()> cancelled;
};

// What happened when the image file could not be used (cannot be opened, read
// error while computing the digest or during the transfer, 4 GiB or larger). path is the file, cause a
// one-line English reason. The desktop program shows it in a message box.
using FileErrorHandler = std::function<void(const std::wstring& path, const std::string& cause)>;

// A file ready to send: open, its size known and its digest computed. A file
// whose content does not hold still while it is read (a /proc file reports
// size 0 and has content) is sent from the copy that was hashed.
struct PreparedFile {
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::wstring path;
    std::unique_ptr<std::FILE, Closer> file;
    std::uint32_t size = 0;
    std::array<std::uint8_t, 16> md5{};
    std::optional<std::vector<std::uint8_t>> snapshot;
};

// Largest image the head's 32-bit size field can announce.
inline constexpr std::uint64_t kLargestImage = 0xFFFFFFFFu;
// Largest file that does not hold still and is therefore sent from memory.
inline constexpr std::size_t kLargestSnapshot = std::size_t{64} << 20;


class CZKCommTool : public CObject {
public:
    static constexpr int kBufferSize = 50200;
    static constexpr int kMaxAttempts = 3;

    CZKCommTool();
    ~CZKCommTool() override;  // owners call CloseLink first; a link still set is closed here
    CZKCommTool(const CZKCommTool&) = delete;
    CZKCommTool& operator=(const CZKCommTool&) = delete;

    // Takes the link (made by CCommManager::CreateComm) and opens it. A tool
    // whose link is already set keeps it, returns true and drops the new one;
    // a null link fails and leaves none set.
    bool OpenLink(std::unique_ptr<CCommBase> link);
    bool CloseLink();
    bool GetSlaveInfo(slave_info& info);
    bool GetVersionInfo(version_info& info);
    // PrepareFile, then SendFile.
    bool DownloadFile(const std::wstring& path, const std::wstring& deviceName, const DownloadCallback& callback);
    // Opens the file, takes its size and digest; nullopt (reported through the
    // file error handler) when the file cannot be used.
    std::optional<PreparedFile> PrepareFile(const std::wstring& path);
    // Commands 10, 11 and 12 for a prepared file, over the open link.
    bool SendFile(PreparedFile& file, const std::wstring& deviceName, const DownloadCallback& callback);

    void SetFileErrorHandler(FileErrorHandler handler) { fileError_ = std::move(handler); }
    // Pauses between commands (100 ms before reading a head or check reply,
    // 500 ms between attempts). Tests replace it; default sleeps.
    void SetPause(std::function<void(int ms)> pause) { pause_ = std::move(pause); }
    // Where the diagnostic trace line ("need retry ...") goes; default stderr.
    void SetDebugTrace(std::function<void(const std::string&)> trace) { debugTrace_ = std::move(trace); }

    CCommBase* Link() const { return link_.get(); }

    // Frame builders, exposed for tests and the simulated panel.
    // Returns the frame length, 0 when the name has more than 255 bytes on the wire.
    static int BuildFileHead(std::uint8_t* out, std::uint32_t fileSize, std::uint16_t dataLength,
                             const std::uint8_t md5[16], const std::string& wireName);

    // 0 failed, 1 send the data, 2 the panel needs no data.
    int SendFileHead(std::uint32_t fileSize, const std::uint8_t md5[16], const std::wstring& deviceName);
    bool SendFileData(const std::uint8_t* data, std::uint8_t sequence, int length);
    bool CheckFile(std::uint32_t fileSize, const std::uint8_t md5[16]);

private:
    bool Request(const std::uint8_t* frame, int length);
    // Command 1 or 2: true when a reply with the request's code came back.
    bool Identify(std::uint8_t code, int& replyLength);
    void Pause(int ms);
    // Data bytes per packet; 0 without a usable link.
    int DataLength();
    bool HeadFailed(const std::wstring& deviceName, const DownloadCallback& callback);
    void FileError(const std::wstring& path, const std::string& cause) const;
    // The next piece of the file (from the copy, or read); false when it cannot be had in full.
    bool ReadPiece(PreparedFile& prepared, std::uint64_t offset, std::uint8_t* out, std::size_t want,
                   std::string& cause) const;

    std::unique_ptr<CCommBase> link_;
    std::unique_ptr<std::uint8_t[]> sendData_;
    std::unique_ptr<std::uint8_t[]> recvData_;
    int recvLength_ = 0;
    FileErrorHandler fileError_;
    std::function<void(int)> pause_;
    std::function<void(const std::string&)> debugTrace_;
};

}  // namespace qmtools
