#include "zkcommtool.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <thread>
#include <tuple>

#include "commmanager.h"
#include "global.h"
#include "simpanel.h"
#include "testing/hosttest.h"
#include "testing/scriptedtransport.h"
#include "wiretext.h"

using namespace qmtools;

namespace fs = std::filesystem;

namespace {

using Call = std::tuple<std::wstring, int, int>;

// A temporary folder that goes away with the test.
struct TempDir {
    fs::path path;
    TempDir() : path(testing_host::MakeTempFolder("qmcomm_test_")) {}
    ~TempDir() { fs::remove_all(path); }
    fs::path Write(const std::string& name, std::size_t size, unsigned seed = 1) const
    {
        std::vector<char> data(size);
        for (std::size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
        const fs::path file = path / name;
        std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
        return file;
    }
};

std::vector<std::uint8_t> ReadAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One tool on an in-process simulated panel, with pauses recorded instead of slept.
struct Download : testing::Test {
    TempDir dir;
    std::shared_ptr<CSimulatedPanel> panel;
    CZKCommTool tool;
    CCommConfig config;
    std::vector<Call> calls;
    std::vector<int> pauses;
    std::vector<std::string> traces;
    std::vector<std::pair<std::wstring, std::string>> fileErrors;
    // Log lines are recorded as (text, -1, 0), among the progress reports.
    DownloadCallback record = [this] {
        DownloadCallback c;
        c.progress = [this](const std::wstring& text, int position, int total) { calls.emplace_back(text, position, total); };
        c.log = [this](const std::wstring& text) { calls.emplace_back(text, -1, 0); };
        return c;
    }();
    UsbTransportFactory transports;

    bool Open() { return tool.OpenLink(CCommManager::CreateComm(config, transports)); }

    void Panel(const std::string& faults = "")
    {
        std::string error;
        auto options = ParseSimFaults(faults, error);
        ASSERT_TRUE(options) << error;
        options->realTime = false;
        panel = std::make_shared<CSimulatedPanel>(*options);
        transports = [p = panel] { return p->Connect(); };
        tool.SetPause([this](int ms) { pauses.push_back(ms); });
        tool.SetDebugTrace([this](const std::string& line) { traces.push_back(line); });
        tool.SetFileErrorHandler([this](const std::wstring& path, const std::string& cause) {
            fileErrors.emplace_back(path, cause);
        });
        config.commType = 2;
        ASSERT_TRUE(Open());
    }

    bool Run(const fs::path& file, const std::wstring& device = L"kernel")
    {
        return tool.DownloadFile(file.wstring(), device, record);
    }

    std::vector<std::vector<std::uint8_t>> FramesOf(std::uint8_t command) const
    {
        std::vector<std::vector<std::uint8_t>> out;
        for (auto& f : panel->FirstRequests())
            if (!f.empty() && f[0] == command)
                out.push_back(f);
        return out;
    }

    void TearDown() override
    {
        tool.CloseLink();
        SetWireCodePage(kDefaultWireCodePage);
    }
};

TEST_F(Download, ThousandByteKernelHeadFramePacketsAndCallbacks)
{
    Panel();
    const fs::path file = dir.Write("kernel.bin", 1000);
    ASSERT_TRUE(Run(file));

    const auto content = ReadAll(file);
    std::uint8_t md5[16];
    MD5Buffer(content.data(), content.size(), md5);
    std::vector<std::uint8_t> head = {0x0A, 0xE8, 0x03, 0x00, 0x00, 0xF9, 0x01};
    head.insert(head.end(), md5, md5 + 16);
    head.insert(head.end(), {0x6B, 0x65, 0x72, 0x6E, 0x65, 0x6C, 0x00});
    head.push_back(CalcXor(head.data(), static_cast<std::uint16_t>(head.size())));
    ASSERT_EQ(head.size(), 31u);
    ASSERT_EQ(FramesOf(10).size(), 1u);
    EXPECT_EQ(FramesOf(10)[0], head);

    const auto data = FramesOf(11);
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].size(), 508u);
    EXPECT_EQ(data[1].size(), 498u);
    EXPECT_EQ(data[0][1], 0);
    EXPECT_EQ(data[1][1], 1);
    EXPECT_EQ(FramesOf(12).size(), 1u);

    const std::vector<Call> expected = {
        {L"Download: kernel", -1, 0},
        {L"Download: kernel", 0, 2},
        {L"Download kernel.bin:", 0, 2},
        {L"Download kernel.bin:", 1, 2},
        {L"Download kernel.bin:", 2, 2},
        {L"Download kernel.bin success! ", 0, 1},
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(pauses, (std::vector<int>{100, 100}));  // before the head's and the check's replies

    const auto stored = panel->File("kernel");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->verified);
    EXPECT_EQ(stored->content, content);
}

TEST_F(Download, APreparedFileIsSentFromWhatWasOpenedEvenOnceItsNameIsGone)
{
    Panel();
    const fs::path file = dir.Write("kernel.bin", 1200);
    const auto content = ReadAll(file);
    auto prepared = tool.PrepareFile(file.wstring());
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->size, 1200u);
    std::uint8_t md5[16];
    MD5Buffer(content.data(), content.size(), md5);
    EXPECT_EQ(0, std::memcmp(prepared->md5.data(), md5, 16));
    EXPECT_TRUE(panel->FirstRequests().empty()) << "preparing sends nothing";
    fs::remove(file);
    ASSERT_TRUE(tool.SendFile(*prepared, L"kernel", record));
    EXPECT_EQ(panel->File("kernel")->content, content);
    EXPECT_EQ(calls.back(), Call(L"Download kernel.bin success! ", 0, 1));
}

TEST_F(Download, FifosDevicesAndFoldersAreRefusedBeforeAnythingIsSentAndNothingWaits)
{
    Panel();
#ifdef _WIN32
    // No FIFOs on Windows: its devices open like files and must be refused too.
    for (const fs::path& path : {fs::path("NUL"), dir.path}) {
#else
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& path : {fifo, fs::path("/dev/zero"), dir.path}) {
#endif
        fileErrors.clear();
        auto prepared = std::async(std::launch::async, [&] { return tool.PrepareFile(path.wstring()).has_value(); });
        if (prepared.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << path << ": opening waits";
#ifndef _WIN32
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the waiting open go on
            prepared.wait();
            ::close(writer);
#endif
            continue;
        }
        EXPECT_FALSE(prepared.get()) << path;
        ASSERT_EQ(fileErrors.size(), 1u) << path;
        EXPECT_TRUE(fileErrors[0].second == "it is not a regular file" || fileErrors[0].second == "it is a folder, not a file")
            << fileErrors[0].second;
    }
    EXPECT_TRUE(panel->FirstRequests().empty());
}

// /proc/self/status says 0 bytes and has content: what is hashed and announced is what is sent.
TEST_F(Download, AFileThatDoesNotHoldStillIsSentAsItWasHashed)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no /proc";
#endif
    Panel();
    ASSERT_TRUE(Run("/proc/self/status", L"status"));
    const auto stored = panel->File("status");
    ASSERT_TRUE(stored);
    EXPECT_GT(stored->size, 0u);
    EXPECT_EQ(stored->received, stored->size);
    EXPECT_TRUE(stored->verified);
    EXPECT_NE(std::string(stored->content.begin(), stored->content.end()).find("Name:"), std::string::npos);
}

// A file changed after its digest was taken: the panel's check of the digest refuses it.
TEST_F(Download, AFileChangedAfterItsDigestIsRefusedByTheFinalCheck)
{
    Panel();
    const fs::path file = dir.Write("k", 1200, 1);
    auto prepared = tool.PrepareFile(file.wstring());
    ASSERT_TRUE(prepared);
    {
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(700);
        f.put('\x5A' ^ static_cast<char>(ReadAll(file)[700]));
    }
    EXPECT_FALSE(tool.SendFile(*prepared, L"kernel", record));
    EXPECT_FALSE(panel->File("kernel")->verified);
    EXPECT_EQ(calls.back(), Call(L"Download k failed! ", 0, 1));
}

TEST_F(Download, ACancelledTransferStopsBeforeTheNextPacket)
{
    Panel();
    int asked = 0;
    record.cancelled = [&asked] { return ++asked > 2; };
    EXPECT_FALSE(Run(dir.Write("k", 3000)));
    EXPECT_EQ(panel->RequestsSeen(11), 2);
    EXPECT_EQ(panel->RequestsSeen(12), 0);
    EXPECT_EQ(calls[calls.size() - 2], Call(L"Download k interrupted", -1, 0));
}

TEST_F(Download, PacketCountsAtTheEdgesOfOnePacket)
{
    struct Case {
        std::size_t size;
        int packets;
        std::vector<std::size_t> frameSizes;
    };
    const Case cases[] = {
        {505, 1, {508}},
        {506, 2, {508, 4}},
        {0, 0, {3}},  // an empty file still sends one empty packet: 11, 0, checksum
        {1010, 2, {508, 508}},
    };
    for (const auto& c : cases) {
        calls.clear();
        Panel();
        const std::string name = "f" + std::to_string(c.size);
        ASSERT_TRUE(Run(dir.Write(name, c.size), Utf8ToWide(name))) << c.size;
        std::vector<std::size_t> sizes;
        for (const auto& f : FramesOf(11))
            sizes.push_back(f.size());
        EXPECT_EQ(sizes, c.frameSizes) << c.size;
        EXPECT_EQ(std::get<2>(calls.at(1)), c.packets) << c.size;
        EXPECT_EQ(calls.at(1), Call(L"Download: " + Utf8ToWide(name), 0, c.packets));
        tool.CloseLink();
    }
    // The empty file is announced with the digest of no bytes and confirmed.
    const auto empty = panel->File("f1010");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->verified);
}

TEST_F(Download, EmptyFileFrameAndDigest)
{
    Panel();
    ASSERT_TRUE(Run(dir.Write("empty", 0), L"logo"));
    const auto data = FramesOf(11);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0], (std::vector<std::uint8_t>{11, 0, 11}));
    const std::vector<std::uint8_t> emptyMd5 = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                                0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    const auto head = FramesOf(10).at(0);
    EXPECT_EQ(std::vector<std::uint8_t>(head.begin() + 7, head.begin() + 23), emptyMd5);
    const std::vector<Call> expected = {
        {L"Download: logo", -1, 0},    {L"Download: logo", 0, 0},          {L"Download empty:", 0, 0},
        {L"Download empty:", 0, 0},    {L"Download empty success! ", 0, 1},
    };
    EXPECT_EQ(calls, expected);
}

TEST_F(Download, SecondAttemptSucceedsAfterOneLogLine)
{
    Panel("noreply:11#2");
    ASSERT_TRUE(Run(dir.Write("img", 1200)));
    const auto& content = ReadAll(dir.path / "img");
    const std::wstring retry = L"no response! retry_count=1,cur_pack_num=1,data0=" + std::to_wstring(content[505]) +
                               L",data1=" + std::to_wstring(content[506]);
    int logLines = 0;
    for (const auto& [text, position, total] : calls)
        if (position == -1 && text.starts_with(L"no response!")) {
            ++logLines;
            EXPECT_EQ(text, retry);
        }
    EXPECT_EQ(logLines, 1);
    EXPECT_EQ(traces, (std::vector<std::string>{"need retry total_retry=1\r\n"}));
    EXPECT_EQ(pauses, (std::vector<int>{100, 500, 100}));
    // The lost acknowledgement made the panel see packet 1 twice, stored once.
    const auto data = FramesOf(11);
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[1], data[2]);
    EXPECT_EQ(data[3][1], 2);
    EXPECT_TRUE(panel->File("kernel")->verified);
    EXPECT_EQ(calls.back(), Call(L"Download img success! ", 0, 1));
}

TEST_F(Download, ThreeFailedAttemptsEndTheDownloadWithoutFurtherCommands)
{
    Panel("noreply:11#1x3");
    ASSERT_FALSE(Run(dir.Write("short", 10)));
    const auto content = ReadAll(dir.path / "short");
    std::vector<Call> retries;
    for (const auto& c : calls)
        if (std::get<1>(c) == -1 && std::get<0>(c).starts_with(L"no"))
            retries.push_back(c);
    ASSERT_EQ(retries.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::get<0>(retries[i]), L"no response! retry_count=" + std::to_wstring(i + 1) +
                                               L",cur_pack_num=0,data0=" + std::to_wstring(content[0]) + L",data1=" +
                                               std::to_wstring(content[1]));
    EXPECT_EQ(traces.back(), "need retry total_retry=3\r\n");
    EXPECT_EQ(calls.back(), Call(L"Download short failed! ", 0, 1));
    EXPECT_EQ(FramesOf(11).size(), 3u);
    EXPECT_EQ(panel->RequestsSeen(12), 0);
}

TEST_F(Download, RetryLogShowsZeroForBytesAPacketDoesNotHave)
{
    Panel("noreply:11#1");
    ASSERT_TRUE(Run(dir.Write("one", 1)));
    const auto content = ReadAll(dir.path / "one");
    EXPECT_EQ(std::get<0>(calls.at(2)),
              L"no response! retry_count=1,cur_pack_num=0,data0=" + std::to_wstring(content[0]) + L",data1=0");
}

TEST_F(Download, SequenceNumberWrapsAfter256PacketsWhileTheIndexCountsOn)
{
    Panel();
    const std::size_t packets = 300;
    ASSERT_TRUE(Run(dir.Write("big", packets * 505 - 7)));
    const auto data = FramesOf(11);  // only the first 64 frames are kept; count over all
    EXPECT_EQ(panel->RequestsSeen(11), static_cast<int>(packets));
    EXPECT_TRUE(panel->File("kernel")->verified) << "the panel takes packets only in sequence, across the wrap";
    // Progress: (text, i, 300) for every packet, then (text, 300, 300).
    std::vector<int> positions;
    for (const auto& [text, position, total] : calls)
        if (text == L"Download big:")
            positions.push_back(position);
    ASSERT_EQ(positions.size(), packets + 1);
    EXPECT_EQ(positions[256], 256);
    EXPECT_EQ(positions.back(), 300);
}

TEST_F(Download, StatusSixteenEndsAfterOneLogLine)
{
    Panel("skip");
    ASSERT_TRUE(Run(dir.Write("rootfs.img", 3000), L"rootfs"));
    EXPECT_EQ(calls, (std::vector<Call>{{L"Download: rootfs", -1, 0}}));
    EXPECT_EQ(panel->RequestsSeen(11), 0);
    EXPECT_EQ(panel->RequestsSeen(12), 0);
}

TEST_F(Download, HeadFailuresReportTheDeviceName)
{
    for (const char* faults : {"nak:10", "noreply:10", "badsum:10", "badcode:10", "late:10"}) {
        calls.clear();
        Panel(faults);
        EXPECT_FALSE(Run(dir.Write("boot.bin", 100), L"boot")) << faults;
        EXPECT_EQ(calls, (std::vector<Call>{{L"Download boot failed!", 0, 0}, {L"Download boot failed!", -1, 0}}))
            << faults;
        EXPECT_EQ(panel->RequestsSeen(11), 0) << faults;
        tool.CloseLink();
    }
}

TEST_F(Download, EveryKindOfBadAcknowledgementCostsOneAttempt)
{
    for (const char* faults : {"badseq:11#2", "badsum:11#2", "badcode:11#2", "nak:11#2", "late:11#2"}) {
        calls.clear();
        traces.clear();
        Panel(faults);
        EXPECT_TRUE(Run(dir.Write("k", 2000))) << faults;
        EXPECT_EQ(traces.size(), 1u) << faults;
        EXPECT_TRUE(panel->File("kernel")->verified) << faults;
        tool.CloseLink();
    }
}

TEST_F(Download, FinalCheck)
{
    struct Case {
        const char* faults;
        bool ok;
    };
    // A late reply still meets the check's long wait (100 units).
    for (const Case& c : {Case{"nak:12", false}, Case{"noreply:12", false}, Case{"badcode:12", false},
                          Case{"late:12", true}, Case{"", true}}) {
        calls.clear();
        Panel(c.faults);
        EXPECT_EQ(Run(dir.Write("f", 700)), c.ok) << c.faults;
        EXPECT_EQ(calls.back(), Call(c.ok ? L"Download f success! " : L"Download f failed! ", 0, 1)) << c.faults;
        tool.CloseLink();
    }
}

TEST_F(Download, NullCallbackRunsTheSameTransfer)
{
    Panel("noreply:11#1");
    ASSERT_TRUE(tool.DownloadFile((dir.Write("n", 1500)).wstring(), L"kernel", {}));
    EXPECT_TRUE(panel->File("kernel")->verified);
}

TEST_F(Download, UnopenableFileReportsThroughTheFileErrorAndSendsNothing)
{
    Panel();
    EXPECT_FALSE(Run(dir.path / "missing.bin"));
    ASSERT_EQ(fileErrors.size(), 1u);
    EXPECT_EQ(fileErrors[0].first, (dir.path / "missing.bin").wstring());
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(panel->FirstRequests().empty());
}

TEST_F(Download, FilesOf4GiBOrMoreFailBeforeAnythingIsSent)
{
    Panel();
    const fs::path file = dir.path / "huge.img";
    std::ofstream(file).close();
    std::error_code ec;
    fs::resize_file(file, std::uintmax_t{1} << 32, ec);  // sparse; no disk space used
    if (ec)
        GTEST_SKIP() << "cannot make a sparse 4 GiB file here: " << ec.message();
    EXPECT_FALSE(Run(file));
    ASSERT_EQ(fileErrors.size(), 1u);
    EXPECT_NE(fileErrors[0].second.find("4 GiB"), std::string::npos);
    EXPECT_TRUE(panel->FirstRequests().empty());
}

// Cuts the file short as soon as the head has gone out.
class ShrinkOnHead : public CForwardingTransport {
public:
    ShrinkOnHead(std::unique_ptr<CUsbTransport> inner, fs::path file) : CForwardingTransport(std::move(inner)), file_(std::move(file)) {}
    bool Send(const std::uint8_t* d, int n, unsigned t) override
    {
        if (n > 0 && d[0] == 10)
            fs::resize_file(file_, 600);
        return CForwardingTransport::Send(d, n, t);
    }

private:
    fs::path file_;
};

TEST_F(Download, AFileThatCannotBeReadInFullFailsInsteadOfSendingZeros)
{
    Panel();
    tool.CloseLink();
    const fs::path file = dir.Write("shrinks", 2000);
    transports = [p = panel, file] { return std::make_unique<ShrinkOnHead>(p->Connect(), file); };
    ASSERT_TRUE(Open());
    EXPECT_FALSE(Run(file));
    EXPECT_EQ(panel->RequestsSeen(11), 1) << "only the packet that could be read in full";
    EXPECT_EQ(panel->RequestsSeen(12), 0);
    EXPECT_EQ(calls.back(), Call(L"Download shrinks failed! ", 0, 1));
    EXPECT_EQ(std::get<1>(calls[calls.size() - 2]), -1);
    EXPECT_TRUE(std::get<0>(calls[calls.size() - 2]).starts_with(L"Cannot read shrinks"));
}

TEST_F(Download, DeviceNameGoesOnTheWireInTheChosenCodePage)
{
    Panel();
    ASSERT_TRUE(Run(dir.Write("a", 10), L"内核"));
    const auto head = FramesOf(10).at(0);
    EXPECT_EQ(std::vector<std::uint8_t>(head.begin() + 23, head.end() - 1),
              (std::vector<std::uint8_t>{0xC4, 0xDA, 0xBA, 0xCB, 0x00}));
    EXPECT_EQ(head.size(), 24u + 5u);
    tool.CloseLink();

    ASSERT_TRUE(SetWireCodePage("UTF-8"));
    Panel();
    ASSERT_TRUE(Run(dir.Write("a", 10), L"内核"));
    const auto utf8 = FramesOf(10).at(0);
    EXPECT_EQ(std::string(utf8.begin() + 23, utf8.end() - 2), "内核");
}

TEST_F(Download, NamesTheWireCannotCarryFailWithoutSending)
{
    struct Case {
        std::wstring name;
        bool ok;
    };
    const Case cases[] = {
        {std::wstring(254, L'n'), true},   // 254 bytes and the zero: 255
        {std::wstring(255, L'n'), false},  // 256 bytes
        {std::wstring(127, L'内'), true},          // two bytes each in code page 936
        {std::wstring(127, L'内') + L"n", false},
        {L"\U0001F600", false},  // no form in code page 936
    };
    for (const auto& c : cases) {
        calls.clear();
        Panel();
        EXPECT_EQ(Run(dir.Write("x", 10), c.name), c.ok) << c.name.size();
        EXPECT_EQ(panel->RequestsSeen(10), c.ok ? 1 : 0) << c.name.size();
        if (!c.ok) {
            EXPECT_EQ(calls.size(), 2u);
        }
        tool.CloseLink();
    }
}

// Identification and link handling, against exact replies.
struct Identify : testing::Test {
    std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
    CZKCommTool tool;
    CCommConfig config;

    void Script(std::deque<ScriptedTransport::Reply> replies)
    {
        config.commType = 2;
        ASSERT_TRUE(tool.OpenLink(CCommManager::CreateComm(
            config, [this, replies] { return std::make_unique<ScriptedTransport>(log, replies); })));
    }
    void TearDown() override { tool.CloseLink(); }
};

std::vector<std::uint8_t> Frame(std::uint8_t code, std::size_t length)
{
    std::vector<std::uint8_t> f(length);
    f[0] = code;
    for (std::size_t i = 1; i + 1 < length; ++i)
        f[i] = static_cast<std::uint8_t>(i * 3);
    f.back() = CalcXor(f.data(), static_cast<std::uint16_t>(length - 1));
    return f;
}

TEST_F(Identify, SlaveInfoNeedsAtLeast29BytesAndCodeOne)
{
    struct Case {
        std::vector<std::uint8_t> reply;
        bool ok;
    };
    std::vector<std::uint8_t> wrongCode = Frame(1, 29);
    wrongCode[0] = 2;
    wrongCode.back() = CalcXor(wrongCode.data(), 28);
    const Case cases[] = {{Frame(1, 28), false}, {Frame(1, 29), true}, {Frame(1, 40), true}, {wrongCode, false}};
    for (const auto& c : cases) {
        log->sent.clear();
        Script({c.reply});
        slave_info info;
        std::memset(&info, 0xEE, sizeof info);
        EXPECT_EQ(tool.GetSlaveInfo(info), c.ok) << c.reply.size();
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&info);
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(bytes, c.reply.data() + 1, 27));
            EXPECT_EQ(bytes[27], 0xEE) << "the last byte is not written";
        } else {
            EXPECT_EQ(bytes[0], 0xEE) << "a refused reply leaves the record as it was";
        }
        EXPECT_EQ(log->sent.at(0), (std::vector<std::uint8_t>{1, 'Z', 'a', 'r', 'v', 'i', 'k', CalcXor((const std::uint8_t*)"\x01Zarvik", 7)}));
        tool.CloseLink();
    }
}

TEST_F(Identify, VersionInfoNeedsExactly19BytesAndCodeTwo)
{
    struct Case {
        std::vector<std::uint8_t> reply;
        bool ok;
    };
    const Case cases[] = {{Frame(2, 18), false}, {Frame(2, 19), true}, {Frame(2, 20), false}, {Frame(1, 19), false}};
    for (const auto& c : cases) {
        log->sent.clear();
        Script({c.reply});
        version_info info{};
        EXPECT_EQ(tool.GetVersionInfo(info), c.ok) << c.reply.size();
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(&info, c.reply.data() + 1, 18));
        }
        EXPECT_EQ(log->sent.at(0)[0], 2);
        tool.CloseLink();
    }
}

TEST_F(Identify, NoReplyOrBadChecksumFailsAndLeavesTheLinkOpen)
{
    auto bad = Frame(1, 29);
    bad.back() ^= 1;
    Script({std::nullopt, bad});
    slave_info info{};
    EXPECT_FALSE(tool.GetSlaveInfo(info));
    EXPECT_FALSE(tool.GetSlaveInfo(info));
    EXPECT_NE(tool.Link(), nullptr);
}

TEST_F(Identify, HeadRepliesOfTheFrameTable)
{
    const std::uint8_t md5[16] = {};
    struct Case {
        std::vector<std::uint8_t> reply;
        int result;
    };
    const Case cases[] = {
        {{10, 6, 12}, 1}, {{10, 16, 26}, 2}, {{10, 6, 13}, 0}, {{10, 21, 31}, 0}, {{11, 6, 13}, 0}, {{10, 6, 0, 12}, 0},
    };
    for (const auto& c : cases) {
        Script({c.reply});
        EXPECT_EQ(tool.SendFileHead(5, md5, L"logo"), c.result);
        tool.CloseLink();
    }
}

TEST_F(Identify, DataAndCheckRepliesOfTheFrameTable)
{
    const std::uint8_t data[3] = {1, 2, 3};
    Script({std::vector<std::uint8_t>{11, 0, 6, 13}, std::vector<std::uint8_t>{11, 0, 6, 13},
            std::vector<std::uint8_t>{11, 1, 21, 31}});
    EXPECT_TRUE(tool.SendFileData(data, 0, 3));
    EXPECT_FALSE(tool.SendFileData(data, 1, 3)) << "acknowledges another packet";
    EXPECT_FALSE(tool.SendFileData(data, 1, 3)) << "refused";
    tool.CloseLink();

    const std::uint8_t md5[16] = {};
    Script({std::vector<std::uint8_t>{12, 6, 10}, std::vector<std::uint8_t>{12, 21, 25}});
    EXPECT_TRUE(tool.CheckFile(0, md5));
    EXPECT_FALSE(tool.CheckFile(0, md5));
    EXPECT_EQ(log->readWaits.back(), 200000u) << "the final check waits 100 units";
}

TEST_F(Identify, LongDataFramesGoToTheLinkIn510BytePieces)
{
    std::vector<std::uint8_t> data(1100, 7);
    Script({std::vector<std::uint8_t>{11, 4, 6, 9}});
    EXPECT_TRUE(tool.SendFileData(data.data(), 4, 1100));
    std::vector<std::size_t> pieces;
    for (const auto& s : log->sent)
        pieces.push_back(s.size());
    EXPECT_EQ(pieces, (std::vector<std::size_t>{510, 510, 83}));
}

TEST(OpenLink, KindOtherThanTwoFailsAndLeavesNoLink)
{
    CZKCommTool tool;
    CCommConfig config;
    config.commType = 1;
    EXPECT_FALSE(tool.OpenLink(CCommManager::CreateComm(config, [] {
        return std::make_unique<ScriptedTransport>(std::make_shared<ScriptLog>());
    })));
    EXPECT_EQ(tool.Link(), nullptr);
    EXPECT_TRUE(tool.CloseLink()) << "closing without a link is fine";
}

TEST(OpenLink, ASetLinkIsKeptAndAFailedOpenStaysSetUntilClosed)
{
    auto log = std::make_shared<ScriptLog>();
    const UsbTransportFactory transports = [log] {
        auto t = std::make_unique<ScriptedTransport>(log);
        t->failIn = true;
        return t;
    };
    CZKCommTool tool;
    CCommConfig config;
    config.commType = 2;
    EXPECT_FALSE(tool.OpenLink(CCommManager::CreateComm(config, transports)));
    CCommBase* first = tool.Link();
    ASSERT_NE(first, nullptr);
    config.commType = 7;
    EXPECT_TRUE(tool.OpenLink(CCommManager::CreateComm(config, transports))) << "a link is set: true without any test";
    EXPECT_EQ(tool.Link(), first);
    EXPECT_EQ(log->opened.size(), 2u) << "the set link was not touched";
    EXPECT_TRUE(tool.CloseLink());
    EXPECT_EQ(tool.Link(), nullptr);
    EXPECT_EQ(log->closed, (std::vector<UsbPipe>{UsbPipe::Out}));
}

}  // namespace

namespace {

TEST(SimulatedPanel, SeveralWorkersDownloadAtOnceEachOnItsOwnLink)
{
    TempDir dir;
    SimOptions options;
    options.realTime = false;
    auto panel = std::make_shared<CSimulatedPanel>(options);
    const UsbTransportFactory transports = [panel] { return panel->Connect(); };
    const char* const names[] = {"logo", "kernel", "rootfs", "boot"};
    std::vector<std::thread> workers;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 4; ++i) {
        const fs::path file = dir.Write(names[i], 20000 + 3000 * static_cast<std::size_t>(i), static_cast<unsigned>(i));
        workers.emplace_back([&, file, i] {
            CZKCommTool tool;
            tool.SetPause([](int) {});
            CCommConfig config;
            config.commType = 2;
            slave_info slave{};
            version_info version{};
            if (tool.OpenLink(CCommManager::CreateComm(config, transports)) && tool.GetSlaveInfo(slave) && tool.GetVersionInfo(version) &&
                tool.DownloadFile(file.wstring(), Utf8ToWide(names[i]), {}))
                ++succeeded;
            tool.CloseLink();
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(succeeded, 4);
    for (int i = 0; i < 4; ++i) {
        const auto stored = panel->File(names[i]);
        ASSERT_TRUE(stored) << names[i];
        EXPECT_TRUE(stored->verified) << names[i];
        EXPECT_EQ(stored->content, ReadAll(dir.path / names[i])) << names[i];
    }
}

}  // namespace
