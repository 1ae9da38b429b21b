/*
 * Runs the same list of registrations through two temporary port folders, once register by
 * register with CheckOrgList and once with RegisterIntoFreshList, and compares the result, the
 * printed text and the bytes of the files. Both runs end with InitIndexMap, so the map files are
 * compared too. Further tests cover a temporary file left behind and the conditions under which
 * ListFilesFresh lets the batch path start.
 */
#include "orgbuild.h"

#include "drvtest.h"
#include "fastlist.h"
#include "orglist.h"
#include "portfolder_testutil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

namespace zul {
namespace {

using drvtest::Output;
using drvtest::Req;

// A new second for every time stamp, so that the order of the stamps shows.
class CountingClock : public Clock {
public:
    // The first call gives second 1000, the next 1001, and so on. Both runs start a clock of their
    // own at 1000, so stamps in the files agree only if both paths read the clock in the same
    // order.
    TimeVal Now() const override { return {int32_t(1000 + calls_++), 0}; }

private:
    mutable int calls_ = 0;
};

struct Folder : testing::TempPortFolder {
    Folder() { z.clock = &clock; }
    // Every file of the port's folder by name.
    std::map<std::string, std::vector<uint8_t>> Files() const {
        // The directory iterator promises no order; the map sorts by name, which makes two folders
        // comparable.
        std::map<std::string, std::vector<uint8_t>> files;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            files[e.path().filename().string()] = testing::ReadBytes(e.path().string());
        return files;
    }
    std::string WithoutFolder(std::string text) const {
        // The two runs have folders of different names, so a message with a path in it would
        // differ without this.
        for (std::size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "DIR");
        return text;
    }
    CountingClock clock;
};

struct Outcome {
    int result;
    std::string printed;   // with the folder's name replaced by "DIR"
    std::map<std::string, std::vector<uint8_t>> files;
};

Outcome OneByOne(const std::vector<RegRequest>& regs) {
    Folder f;
    Output out;
    int result = 0;
    // Stops at the first refused register, as the batch does; the maps are still built from what
    // was entered before it.
    for (const RegRequest& r : regs)
        if (CheckOrgList(f.z, r) != 0) { result = -1; break; }
    InitIndexMap(f.z);
    return {result, f.WithoutFolder(out.Text()), f.Files()};
}

Outcome AtOnce(const std::vector<RegRequest>& regs) {
    Folder f;
    Output out;
    EXPECT_TRUE(ListFilesFresh(f.z));
    const int result = RegisterIntoFreshList(f.z, regs);
    InitIndexMap(f.z);
    return {result, f.WithoutFolder(out.Text()), f.Files()};
}

RegRequest Word(uint16_t regid, uint32_t addr, uint16_t width = 2) { return Req({.regid = regid, .widthCode = 0x22, .addr = addr, .width = width, .portNo = 1}); }

TEST(FreshListRegistration, WritesTheFilesAndMessagesOfRegistrationOneByOne) {
    // 8 bytes times 10000 elements is past the 65792 bytes a value may have.
    RegRequest tooLong = Req({.regid = 2, .widthCode = 0x08, .addr = 40, .width = 10000, .portNo = 1});   // 80,000 bytes
    RegRequest noRead = Word(2, 50);
    noRead.reqFlags |= ZUL_REQ_NOREAD;
    RegRequest otherArea = Word(2, 50);
    otherArea.areaNo = 3;
    struct Case { const char* name; std::vector<RegRequest> regs; };
    // In the interleaved case the plain Word(2, ...) registers must end up in the order 40, 50,
    // 100 with width 1, 100 with width 2, 150, 200, although they arrive mixed with others. In the
    // case that stops, Word(2, 12) must be missing from both folders.
    const Case cases[] = {
        {"none", {}},
        {"ascending", {Word(2, 0), Word(2, 2), Word(2, 4), Word(2, 6)}},
        {"descending: each new node heads its group", {Word(2, 6), Word(2, 4), Word(2, 2), Word(2, 0)}},
        {"interleaved groups, known registers, widths of one address",
         {Word(2, 100), Word(5, 7), Word(2, 50), Word(2, 100), Word(2, 100, 1), Word(5, 3), Word(2, 200), noRead,
          otherArea, Word(5, 9), Req({.regid = 1, .widthCode = 0x00, .addr = 7, .width = 1, .portNo = 1}), Word(2, 150), Word(5, 7), Word(2, 40, 8)}},
        {"a register too long stops the registration",
         {Word(2, 10), Word(3, 5), tooLong, Word(2, 12)}},
        {"the first register too long", {tooLong, Word(2, 1)}},
    };
    for (const auto& c : cases) {
        const Outcome single = OneByOne(c.regs);
        const Outcome batch = AtOnce(c.regs);
        EXPECT_EQ(batch.result, single.result) << c.name;
        EXPECT_EQ(batch.printed, single.printed) << c.name;
        EXPECT_EQ(batch.files, single.files) << c.name;
    }
}

TEST(FreshListRegistration, LeavesNoTemporaryFileAndReplacesALeftOne) {
    Folder f;
    Output quiet;
    // If the leftover were not replaced and renamed away, it would show up as a fourth name below.
    testing::WriteText(f.z.paths.OrgFileName + ".tmp", "left by a crash");
    ASSERT_EQ(RegisterIntoFreshList(f.z, {Word(2, 0), Word(2, 2)}), 0);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : f.Files()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"data", "index", "org"}));
    // A 12-byte header and two nodes of 56 bytes: 124 bytes, nothing left of the old text.
    EXPECT_EQ(f.Files()["org"].size(), 12u + 2 * 56u);
}

TEST(FreshListRegistration, OnlyUntouchedListFilesAreFresh) {
    struct Case { const char* name; std::function<void(Folder&)> change; bool fresh; };
    // Thirteen zero bytes would still read as an empty header, so that case is decided by the
    // length alone.
    const Case cases[] = {
        {"as start-up leaves them", [](Folder&) {}, true},
        {"org with a node", [](Folder& f) { CheckOrgList(f.z, Word(2, 0)); }, false},
        {"org longer than its header", [](Folder& f) { testing::WriteText(f.z.paths.OrgFileName, std::string(13, '\0')); }, false},
        {"data not empty", [](Folder& f) { testing::WriteText(f.z.paths.DataFileName, "x"); }, false},
        {"index not empty", [](Folder& f) { testing::WriteText(f.z.paths.IndexFileName, "x"); }, false},
        {"no org file", [](Folder& f) { std::filesystem::remove(f.z.paths.OrgFileName); }, false},
    };
    for (const auto& c : cases) {
        Folder f;
        Output quiet;
        c.change(f);
        EXPECT_EQ(ListFilesFresh(f.z), c.fresh) << c.name;
    }
}

}  // namespace
}  // namespace zul
