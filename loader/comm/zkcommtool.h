#pragma once
// The protocol tool: opens a link, identifies the panel (commands 1 and 2) and
// downloads files to it (commands 10, 11, 12).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "commbase.h"
#include "commconfig.h"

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

// Progress and log lines of a download. position -1 with total 0 is a log
// line; anything else is progress position/total with text as caption. Runs on
// the downloading thread. The result is ignored.
using DownloadCallback = std::function<int(std::wstring text, int position, int total)>;

// What happened when the image file could not be used (cannot be opened, read
// error while computing the digest or during the transfer, 4 GiB or larger). path is the file, cause a
// one-line English reason. The desktop program shows it in a message box.
using FileErrorHandler = std::function<void(const std::wstring& path, const std::string& cause)>;

class CZKCommTool : public CObject {
public:
    static constexpr int kBufferSize = 50200;
    static constexpr int kMaxAttempts = 3;

    CZKCommTool();
    ~CZKCommTool() override;  // owners call CloseLink first; a link still set is closed here
    CZKCommTool(const CZKCommTool&) = delete;
    CZKCommTool& operator=(const CZKCommTool&) = delete;

    const char* GetRuntimeClassName() const override { return "CZKCommTool"; }

    bool OpenLink(CCommConfig& config);
    bool CloseLink();
    bool GetSlaveInfo(slave_info& info);
    bool GetVersionInfo(version_info& info);
    bool DownloadFile(const std::wstring& path, const std::wstring& deviceName,
                      const DownloadCallback& callback);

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

    std::unique_ptr<CCommBase> link_;
    std::unique_ptr<std::uint8_t[]> sendData_;
    std::unique_ptr<std::uint8_t[]> recvData_;
    int recvLength_ = 0;
    FileErrorHandler fileError_;
    std::function<void(int)> pause_;
    std::function<void(const std::string&)> debugTrace_;
};
