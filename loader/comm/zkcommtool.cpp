/*
 * Runs a request-and-reply protocol with the panel: it asks for two information records and
 * transfers a file as a head, numbered data packets and a final digest check. DownloadFile
 * prepares the file first, so size and digest are known before the head goes out, and then
 * SendFile drives SendFileHead, SendFileData and CheckFile in that order. The commands need a link
 * set by OpenLink, and they build requests in one shared send buffer and take replies in one
 * shared receive buffer, so a tool can serve just one command at a time. Failures come back as
 * return values, with text for people going through the callbacks and the file error handler.
 */
#include "zkcommtool.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "global.h"
#include "hostfile.h"
#include "wiretext.h"

namespace qmtools {

namespace {

constexpr std::uint8_t kAck = 6;
// This answer to the head makes SendFileHead return 2, which SendFile treats as a successful
// download without data packets or final check.
constexpr std::uint8_t kNoDataNeeded = 16;
// Six bytes without a terminator; Identify copies exactly six.
constexpr char kMaker[6] = {'Z', 'a', 'r', 'v', 'i', 'k'};
constexpr int kWritePiece = 510;

// The part of the path after its last separator; Windows-style paths keep
// working, and so do the ones of this platform.
std::wstring ShortName(const std::wstring& path)
{
    // Whichever separator comes last counts, so "a\b/c.bin" gives "c.bin".
    const auto pos = path.find_last_of(L"\\/");
    return pos == std::wstring::npos ? path : path.substr(pos + 1);
}

// Shifting instead of copying memory fixes the byte order whatever the host uses: 1000 (0x3E8)
// becomes E8 03 00 00.
void PutLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

CZKCommTool::CZKCommTool()
    : sendData_(std::make_unique<std::uint8_t[]>(kBufferSize)),
      recvData_(std::make_unique<std::uint8_t[]>(kBufferSize))
{
}

CZKCommTool::~CZKCommTool()
{
    // Owners call CloseLink first; one that forgot must not leak an open device.
    CloseLink();
}

void CZKCommTool::Pause(int ms)
{
    if (pause_)
        pause_(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool CZKCommTool::OpenLink(std::unique_ptr<CCommBase> link)
{
    if (link_)
        return true;
    link_ = std::move(link);
    if (!link_)
        return false;
    // A link that fails to open stays set. CloseLink must run before another can be tried, because
    // the check at the top would keep this one and return true.
    return link_->Open();
}

// Closing without a link succeeds, so the destructor can repeat the call after an owner has
// already made it.
bool CZKCommTool::CloseLink()
{
    if (!link_)
        return true;
    link_->Close();
    link_.reset();
    return true;
}

bool CZKCommTool::Request(const std::uint8_t* frame, int length)
{
    return link_ && link_->Write(frame, length, 1);
}

// The request is always 8 bytes: the code, the six maker bytes and the XOR of those seven. The
// reply stays in recvData_, where the caller must pick it up before the next command overwrites
// it.
bool CZKCommTool::Identify(std::uint8_t code, int& replyLength)
{
    if (!link_)
        return false;
    std::uint8_t* req = sendData_.get();
    req[0] = code;
    std::memcpy(req + 1, kMaker, 6);
    req[7] = CalcXor(req, 7);
    if (!Request(req, 8))
        return false;
    replyLength = 0;
    // At once: no pause before the reply.
    return link_->Read(recvData_.get(), replyLength, 1) && recvData_[0] == code;
}

bool CZKCommTool::GetSlaveInfo(slave_info& info)
{
    int length = 0;
    // The code byte, 27 record bytes and a checksum make 29. Longer replies pass too, and a
    // refused one leaves info untouched.
    if (!Identify(1, length) || length < 29)
        return false;
    std::memcpy(&info, recvData_.get() + 1, 27);  // the record's last byte is not written
    return true;
}

bool CZKCommTool::GetVersionInfo(version_info& info)
{
    int length = 0;
    // The length must match exactly: the code byte plus the 18 bytes that fill the record.
    if (!Identify(2, length) || length != 19)
        return false;
    std::memcpy(&info, recvData_.get() + 1, 18);
    return true;
}

// Layout: code at 0, file size at 1, packet data length at 5, digest at 7, name from 23 with its
// zero, then the XOR of everything before it. The fixed parts take 24 bytes, so "kernel" (7 with
// its zero) gives a frame of 31.
int CZKCommTool::BuildFileHead(std::uint8_t* out, std::uint32_t fileSize, std::uint16_t dataLength,
                               const std::uint8_t md5[16], const std::string& wireName)
{
    const std::size_t n = wireName.size() + 1;  // with its terminating zero
    if (n > 255)
        return 0;
    out[0] = 10;
    PutLe32(out + 1, fileSize);
    out[5] = static_cast<std::uint8_t>(dataLength);
    out[6] = static_cast<std::uint8_t>(dataLength >> 8);
    std::memcpy(out + 7, md5, 16);
    std::memcpy(out + 23, wireName.data(), wireName.size());
    out[23 + wireName.size()] = 0;
    const int length = static_cast<int>(n) + 24;
    out[length - 1] = CalcXor(out, static_cast<std::uint16_t>(length - 1));
    return length;
}

int CZKCommTool::SendFileHead(std::uint32_t fileSize, const std::uint8_t md5[16], const std::wstring& deviceName)
{
    if (!link_)
        return 0;
    const auto wireName = ToWireText(deviceName);
    if (!wireName)
        return 0;  // a name the wire code page cannot carry is never sent garbled
    const int dataLength = link_->GetMaxPacketSize() - 3;
    const int length = BuildFileHead(sendData_.get(), fileSize, static_cast<std::uint16_t>(dataLength), md5, *wireName);
    if (length == 0)
        return 0;
    if (!Request(sendData_.get(), length))
        return 0;
    Pause(100);
    int replyLength = 0;
    if (!link_->Read(recvData_.get(), replyLength, 1))
        return 0;
    // The reply must repeat the command code; any other status, length or code counts as a failed
    // head.
    if (replyLength == 3 && recvData_[0] == 10) {
        if (recvData_[1] == kAck)
            return 1;
        if (recvData_[1] == kNoDataNeeded)
            return 2;
    }
    return 0;
}

// Wraps the data as code 11, sequence, data and XOR, three bytes more than the data, hence the
// upper limit on length. A length of 0 is valid and gives a three-byte frame. The frame is rebuilt
// on each call, so a retry only needs the same arguments.
bool CZKCommTool::SendFileData(const std::uint8_t* data, std::uint8_t sequence, int length)
{
    if (!link_ || length < 0 || length > kBufferSize - 3)
        return false;
    std::uint8_t* req = sendData_.get();
    req[0] = 11;
    req[1] = sequence;
    if (length > 0)
        std::memcpy(req + 2, data, static_cast<std::size_t>(length));
    req[length + 2] = CalcXor(req, static_cast<std::uint16_t>(length + 2));
    int left = length + 3;
    const std::uint8_t* p = req;
    // Long frames go out in pieces: 1100 data bytes make 1103, written as 510, 510 and 83. A frame
    // of exactly 510 leaves nothing over, and no empty write follows.
    while (left >= kWritePiece) {
        if (!link_->Write(p, kWritePiece, 1))
            return false;
        p += kWritePiece;
        left -= kWritePiece;
    }
    if (left > 0 && !link_->Write(p, left, 1))
        return false;
    int replyLength = 0;
    if (!link_->Read(recvData_.get(), replyLength, 1))
        return false;
    // The sequence must match as well, so an acknowledgement of another packet cannot pass for
    // this one.
    return replyLength == 4 && recvData_[0] == 11 && recvData_[1] == sequence && recvData_[2] == kAck;
}

bool CZKCommTool::CheckFile(std::uint32_t /*fileSize: not sent*/, const std::uint8_t md5[16])
{
    if (!link_)
        return false;
    std::uint8_t* req = sendData_.get();
    req[0] = 12;
    std::memcpy(req + 1, md5, 16);
    req[17] = CalcXor(req, 17);
    if (!Request(req, 18))
        return false;
    Pause(100);
    int replyLength = 0;
    // The wait argument is 100 here instead of the 1 used for the other replies, so a slow answer
    // to the final check is still accepted.
    if (!link_->Read(recvData_.get(), replyLength, 100))
        return false;
    return replyLength == 3 && recvData_[0] == 12 && recvData_[1] == kAck;
}

int CZKCommTool::DataLength()
{
    if (!link_)
        return 0;
    const int dataLength = link_->GetMaxPacketSize() - 3;
    // The lower bound keeps SendFile from dividing by zero; the upper one is the most SendFileData
    // accepts.
    return dataLength >= 1 && dataLength <= kBufferSize - 3 ? dataLength : 0;
}

// Always returns false, so callers can report and leave in one statement.
bool CZKCommTool::HeadFailed(const std::wstring& deviceName, const DownloadCallback& callback)
{
    const std::wstring text = L"Download " + deviceName + L" failed!";
    if (callback.progress)
        callback.progress(text, 0, 0);
    if (callback.log)
        callback.log(text);
    return false;
}

void CZKCommTool::FileError(const std::wstring& path, const std::string& cause) const
{
    if (fileError_)
        fileError_(path, cause);
}

bool CZKCommTool::DownloadFile(const std::wstring& path, const std::wstring& deviceName,
                               const DownloadCallback& callback)
{
    // Without a usable link nothing is read: the failure is the head's.
    if (DataLength() == 0)
        return HeadFailed(deviceName, callback);
    std::optional<PreparedFile> file = PrepareFile(path);
    return file && SendFile(*file, deviceName, callback);
}

std::optional<PreparedFile> CZKCommTool::PrepareFile(const std::wstring& path)
{
    PreparedFile prepared;
    prepared.path = path;
    std::string cause;
    const int fd = OpenImageFile(WideToUtf8(path), cause);
    if (fd < 0) {
        FileError(path, cause);
        return std::nullopt;
    }
    // From here the stream owns the descriptor and closes it; only when fdopen fails must it be
    // closed by hand.
    prepared.file.reset(::fdopen(fd, "rb"));
    if (!prepared.file) {
        CloseImageFile(fd);
        FileError(path, std::strerror(errno));
        return std::nullopt;
    }
    std::FILE* file = prepared.file.get();
    const std::uint64_t statedSize = OpenFileSize(fd).value_or(0);
    // Streamed, so memory stays flat whatever the size.
    const auto hash = [&](std::vector<std::uint8_t>* keep, std::uint64_t limit) -> std::optional<std::uint64_t> {
        // A new digest for each pass, so a second reading does not mix with the first.
        CMd5 digest;
        std::uint64_t total = 0;
        std::vector<std::uint8_t> chunk(std::size_t{64} << 10);
        std::size_t got = 0;
        // A short read ends the loop. A file of exactly 64 KiB fills the first chunk and needs one
        // more read, which returns 0.
        do {
            got = std::fread(chunk.data(), 1, chunk.size(), file);
            digest.Update(chunk.data(), got);
            total += got;
            // Checked before the chunk is kept, so the copy in memory never grows past its limit.
            if (total > limit)
                return std::nullopt;
            if (keep != nullptr)
                keep->insert(keep->end(), chunk.begin(), chunk.begin() + static_cast<long>(got));
        } while (got == chunk.size());
        prepared.md5 = digest.Final();
        return total;
    };
    std::optional<std::uint64_t> total = hash(nullptr, kLargestImage);
    if (!total) {
        FileError(path, "the file is 4 GiB or larger; the panel takes files of at most 4294967295 bytes");
        return std::nullopt;
    }
    // After a read error the total is short for another reason, so the second pass is skipped and
    // the error is reported below.
    if (*total != statedSize && !std::ferror(file)) {
        // It does not hold still (a /proc file says 0 bytes and has content):
        // read it once more into memory, and send exactly what was hashed.
        std::vector<std::uint8_t> copy;
        std::rewind(file);
        total = hash(&copy, kLargestSnapshot);
        if (!total) {
            FileError(path, "the file changes while it is read and is too big to be sent from memory");
            return std::nullopt;
        }
        prepared.snapshot = std::move(copy);
    }
    if (std::ferror(file)) {
        FileError(path, std::strerror(errno));
        return std::nullopt;
    }
    // Cannot truncate: both limits passed to hash fit in 32 bits.
    prepared.size = static_cast<std::uint32_t>(*total);
    return prepared;
}

// Only the snapshot uses offset. The open file is read from its current position, so pieces must
// be requested in order, starting from the beginning.
bool CZKCommTool::ReadPiece(PreparedFile& prepared, std::uint64_t offset, std::uint8_t* out, std::size_t want,
                            std::string& cause) const
{
    if (prepared.snapshot) {
        std::memcpy(out, prepared.snapshot->data() + offset, want);
        return true;
    }
    // An empty file asks for 0 bytes, which counts as a full read.
    const std::size_t got = want > 0 ? std::fread(out, 1, want, prepared.file.get()) : 0;
    if (got == want)
        return true;
    cause = std::ferror(prepared.file.get()) ? std::strerror(errno) : "the file became shorter during the download";
    return false;
}

bool CZKCommTool::SendFile(PreparedFile& prepared, const std::wstring& deviceName, const DownloadCallback& callback)
{
    const auto progress = [&](const std::wstring& text, int position, int total) {
        if (callback.progress)
            callback.progress(text, position, total);
    };
    const auto log = [&](const std::wstring& text) {
        if (callback.log)
            callback.log(text);
    };
    // Checked again because SendFile can be called without DownloadFile, and the value is a
    // divisor below.
    const int dataLength = DataLength();
    if (dataLength == 0)
        return HeadFailed(deviceName, callback);
    const std::uint32_t fileSize = prepared.size;
    const std::wstring shortName = ShortName(prepared.path);

    // Announce the file.
    std::wstring text;
    switch (SendFileHead(fileSize, prepared.md5.data(), deviceName)) {
    case 1:
        text = L"Download: " + deviceName;
        log(text);
        break;
    // Nothing more to send: success without any progress report.
    case 2:
        log(L"Download: " + deviceName);
        return true;
    default:
        return HeadFailed(deviceName, callback);
    }

    // Back to the start.
    std::FILE* file = prepared.file.get();
    // PrepareFile left the stream at its end after hashing.
    if (!prepared.snapshot && std::fseek(file, 0, SEEK_SET) != 0) {
        log(L"Cannot read " + shortName + L": " + Utf8ToWide(std::strerror(errno)));
        progress(L"Download " + shortName + L" failed! ", 0, 1);
        return false;
    }
    // Signed and 64 bits wide, so it holds any 32-bit size and compares correctly with the int
    // dataLength.
    std::int64_t remaining = fileSize;
    std::uint8_t sequence = 0;
    int packetIndex = 0;
    int failedAttempts = 0;
    // Rounds up without a sum that could overflow 32 bits: with 505 bytes per packet, 1000 bytes
    // give 1 + 1 = 2 and 1010 give 2. An empty file gives 0 although one packet is sent.
    const int packetCount = static_cast<int>(fileSize / static_cast<std::uint32_t>(dataLength) +
                                             (fileSize % static_cast<std::uint32_t>(dataLength) != 0 ? 1 : 0));
    progress(text, 0, packetCount);

    // The packets; at least one, so an empty file still sends an empty packet.
    std::vector<std::uint8_t> dataBuf(kBufferSize);
    do {
        if (callback.cancelled && callback.cancelled()) {
            log(L"Download " + shortName + L" interrupted");
            progress(L"Download " + shortName + L" failed! ", 0, 1);
            return false;
        }
        // The retry log prints the first two bytes even when the packet is shorter; clearing makes
        // the absent ones show as 0 instead of leftovers from the previous packet.
        std::memset(dataBuf.data(), 0, static_cast<std::size_t>(dataLength));
        const std::size_t want = remaining < dataLength ? static_cast<std::size_t>(remaining) : static_cast<std::size_t>(dataLength);
        std::string cause;
        // The offset is what has been consumed so far: for the second packet of 1000 bytes, 1000 -
        // 495 = 505.
        if (!ReadPiece(prepared, fileSize - static_cast<std::uint64_t>(remaining), dataBuf.data(), want, cause)) {
            // Never send zeros in place of data that could not be read.
            FileError(prepared.path, cause);
            log(L"Cannot read " + shortName + L": " + Utf8ToWide(cause));
            progress(L"Download " + shortName + L" failed! ", 0, 1);
            return false;
        }
        const std::size_t got = want;
        remaining -= static_cast<std::int64_t>(got);

        bool sent = false;
        // Each attempt repeats the same data under the same sequence number, which lets the panel
        // recognise a packet whose acknowledgement was lost. The cancel question is not asked
        // between attempts.
        for (int attempt = 1; attempt <= kMaxAttempts && !sent; ++attempt) {
            sent = SendFileData(dataBuf.data(), sequence, static_cast<int>(got));
            if (sent)
                break;
            log(L"no response! retry_count=" + std::to_wstring(attempt) + L",cur_pack_num=" + std::to_wstring(sequence) +
                L",data0=" + std::to_wstring(dataBuf[0]) + L",data1=" + std::to_wstring(dataBuf[1]));
            if (callback.retry)
                callback.retry(packetIndex, attempt);
            ++failedAttempts;
            if (debugTrace_)
                debugTrace_("need retry total_retry=" + std::to_string(failedAttempts) + "\r\n");
            Pause(500);
        }
        if (!sent) {
            progress(L"Download " + shortName + L" failed! ", 0, 1);
            return false;
        }
        text = L"Download " + shortName + L":";
        // Reports the index of the packet just acknowledged, so two packets show 0 and 1; the full
        // count comes after the loop.
        progress(text, packetIndex, packetCount);
        ++sequence;  // wraps from 255 to 0
        ++packetIndex;
    } while (remaining > 0);

    // Progress complete; the panel confirms the whole file by its digest.
    progress(text, packetCount, packetCount);
    // Sends the digest taken in PrepareFile, not one of the bytes just read, so a file altered in
    // between fails here.
    const bool confirmed = CheckFile(fileSize, prepared.md5.data());
    progress(L"Download " + shortName + (confirmed ? L" success! " : L" failed! "), 0, 1);
    return confirmed;
}

}  // namespace qmtools
