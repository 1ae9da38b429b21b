// Reply frames from a panel, as the link and the commands parse them. The
// input is a list of replies, each a 2-byte little-endian length (taken modulo
// 700) followed by that many bytes; the commands run in the order the download
// uses them until the replies run out.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "commmanager.h"
#include "testing/scriptedtransport.h"
#include "zkcommtool.h"

using namespace qmtools;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::deque<ScriptedTransport::Reply> replies;
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        std::size_t length = (data[pos] | (data[pos + 1] << 8)) % 700;
        pos += 2;
        if (length > size - pos)
            length = size - pos;
        replies.emplace_back(std::vector<std::uint8_t>(data + pos, data + pos + length));
        pos += length;
    }
    const std::size_t count = replies.size();
    auto log = std::make_shared<ScriptLog>();
    CZKCommTool tool;
    tool.SetPause([](int) {});
    CCommConfig config;
    config.commType = 2;
    if (tool.OpenLink(CCommManager::CreateComm(config, [&] { return std::make_unique<ScriptedTransport>(log, replies); }))) {
        slave_info slave{};
        version_info version{};
        tool.GetSlaveInfo(slave);
        tool.GetVersionInfo(version);
        const std::uint8_t md5[16] = {};
        tool.SendFileHead(1000, md5, L"kernel");
        std::uint8_t packet[505] = {};
        for (std::size_t i = 3; i + 1 < count; ++i)
            tool.SendFileData(packet, static_cast<std::uint8_t>(i), static_cast<int>(i % 506));
        tool.CheckFile(1000, md5);
    }
    tool.CloseLink();
    return 0;
}
