/*
 * Checks port folder names, request and reply file names, and the watchdog word address of a
 * segment.
 */
#include <zul/portfiles.h>

#include <gtest/gtest.h>

namespace zul {
namespace {

TEST(PortFiles, FolderNameByLinkTypeAndNumber) {
    struct Case { int linkType, portNo; const char* name; };
    // Link types 3 and -1 lie just outside the valid range and must give an empty name.
    const Case cases[] = {{0, 1, "com_1"}, {1, 2, "can_2"}, {2, 502, "tcp_502"}, {3, 1, ""}, {-1, 1, ""}};
    for (const Case& c : cases) EXPECT_EQ(PortFolderName(c.linkType, c.portNo), c.name) << c.linkType;
}

TEST(PortFiles, RequestFilesAndTheWatchdogWord) {
    EXPECT_EQ(RequestFileName(1234), std::string(kRequestFilePrefix) + "1234");
    EXPECT_EQ(ReplyFileName(1234), "1234");
    EXPECT_EQ(WatchdogWordAddr(0), 1030u);   // the segment-0 zul's word, as its log names it
    // Each segment takes two addresses: 1030 + 2 * 3 = 1036.
    EXPECT_EQ(WatchdogWordAddr(3), 1036u);
}

}  // namespace
}  // namespace zul
