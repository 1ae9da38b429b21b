// Runs the real qmtools-cli against its simulated panel.
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/hosttest.h"
#include "wiretext.h"

namespace fs = std::filesystem;

namespace {

// A status of -1 means the program gave no exit code: it could not be started, or on POSIX it did
// not end by a normal exit. Output mixes standard output and standard error.
struct Result {
    int status = -1;
    std::string output;
};

#ifdef _WIN32
// qmtools-cli.exe beside this test program; started directly (no cmd.exe and
// its quoting), standard output and error on one pipe. environment is
// "NAME=value" or empty.
Result RunCli(const std::string& arguments, const std::string& environment = "")
{
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The path comes from this test's own module, so the working directory of the test run does
    // not matter.
    const fs::path cli = fs::path(self).parent_path() / "qmtools-cli.exe";
    // The quotes keep a program path with spaces in one piece. The arguments are appended as they
    // are, and the child splits them at spaces.
    std::wstring command = L"\"" + cli.wstring() + L"\" " + qmtools::Utf8ToWide(arguments);
    const auto equals = environment.find('=');
    // Text without an equals sign gives an empty name, and then no variable is set.
    // "QMTOOLS_USB_ID=abcd:0123" splits into QMTOOLS_USB_ID and abcd:0123. The variable is set in
    // this process because the child inherits its environment, and is removed again once the child
    // has started.
    const std::string name = equals == std::string::npos ? "" : environment.substr(0, equals);
    if (!name.empty())
        qmtools::testing_host::SetEnv(name.c_str(), environment.substr(equals + 1).c_str());
    Result result;
    // TRUE makes both pipe handles inheritable. The child needs the write end; the read end is
    // taken out of inheritance right after the pipe is made.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return result;
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant. Handle inheritance must be on for the child to receive the pipe.
    const bool started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                          &startup, &process);
    ::CloseHandle(writeEnd);
    if (!name.empty())
        qmtools::testing_host::UnsetEnv(name.c_str());
    if (started) {
        char buffer[4096];
        DWORD n = 0;
        // ReadFile fails once the last write handle is closed. The parent has closed its own copy
        // above, so the loop ends with the child. Reading comes before waiting, as a child blocked
        // on a full pipe would never exit.
        while (::ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0)
            result.output.append(buffer, n);
        ::WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(process.hProcess, &code);
        result.status = static_cast<int>(code);
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
    ::CloseHandle(readEnd);
    return result;
}
#else
// The text before the program goes to the shell unchanged, so it can be a variable setting or a
// command such as "timeout 20". The arguments can also carry a pipe to another program; the status
// and the redirected standard error are then those of the last program in the pipe.
Result RunCli(const std::string& arguments, const std::string& environment = "")
{
    const std::string command = environment + " '" QMTOOLS_CLI "' " + arguments + " 2>&1";
    Result result;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A shell that cannot find the program exits with 127, which arrives here as an ordinary
    // status. Only an end that is not a normal exit becomes -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
#endif

// Each test gets a temporary folder, removed with all its contents afterwards, so file names can
// repeat between tests.
struct Cli : testing::Test {
    fs::path dir;
    void SetUp() override { dir = qmtools::testing_host::MakeTempFolder("qmcli_test_"); }
    void TearDown() override { fs::remove_all(dir); }
    // Writes a file of exactly size bytes and returns its path. Size 0 gives an empty file. The
    // stream closes on return, so the whole content is on disk before a caller passes the path on.
    std::string Image(const std::string& name, std::size_t size)
    {
        std::ofstream out(dir / name, std::ios::binary);
        // The low byte of i * 13 + size is stored, so content depends on position and size. Size
        // 100 starts with 100, 113, 126; size 700 starts with 188, which is 700 - 512.
        for (std::size_t i = 0; i < size; ++i)
            out.put(static_cast<char>(i * 13 + size));
        return (dir / name).string();
    }
};

TEST_F(Cli, DownloadsFourImagesInTurnWithTrace)
{
    // The options name boot first on purpose: the order checked below has to come from the program
    // and not from the command line. The empty rootfs image must count as a success too.
    const auto r = RunCli("--simulate --trace download --boot " + Image("u-boot.bin", 700) + " --logo " +
                       Image("logo.bmp", 100) + " --kernel " + Image("zImage", 3000) + " --rootfs " +
                       Image("rootfs.img", 0));
    EXPECT_EQ(r.status, 0) << r.output;
    const auto logo = r.output.find("Download logo.bmp success! ");
    const auto kernel = r.output.find("Download zImage success! ");
    const auto rootfs = r.output.find("Download rootfs.img success! ");
    const auto boot = r.output.find("Download u-boot.bin success! ");
    // One check for presence is enough. A caption that is missing gives npos, the largest value,
    // so the chain logo < kernel < rootfs < boot can hold only if all four were found.
    ASSERT_NE(boot, std::string::npos) << r.output;
    EXPECT_LT(logo, kernel);
    EXPECT_LT(kernel, rootfs);
    EXPECT_LT(rootfs, boot);
    EXPECT_NE(r.output.find("> 8 bytes: 01 5A 61 72 76 69 6B 3C"), std::string::npos);
    EXPECT_NE(r.output.find("< 4 bytes: 0B 00 06 0D"), std::string::npos);
    EXPECT_NE(r.output.find("Download: kernel"), std::string::npos);
    EXPECT_NE(r.output.find("100% (6/6)"), std::string::npos) << "plain progress lines when not on a terminal";
}

// What an attached panel that cannot be opened lacks on this host.
#ifdef _WIN32
constexpr const char* kUnopenable = "does not open: the panel is attached but has no usable driver: bind the WinUSB driver";
#else
constexpr const char* kUnopenable = "does not open: permission denied: install the udev rule";
#endif

TEST_F(Cli, ExitStatusTellsTheKindOfFailure)
{
    // The leading space lets this text follow any option string. The image is "kernel" but its
    // file is "k", so the expected captions below show which of the two names is printed.
    const std::string kernel = " download --kernel " + Image("k", 1200);
    struct Case {
        std::string arguments;
        int status;
        const char* says;
    };
    // Each row is a full run with its expected exit status and a piece of text that must appear
    // somewhere in the output. The last row expects 0: one missing reply is retried and the
    // download still succeeds.
    const Case cases[] = {
        {"", 1, "no command"},
        {"flash", 1, "unknown command"},
        {"download", 1, "at least one"},
        {"--simulate=bogus info", 1, "fault kind"},
        {"--simulate=absent" + kernel, 2, "no panel could be opened"},
        {"--simulate=noaccess" + kernel, 2, kUnopenable},
        {"--simulate=noaccess info", 2, "the panel at sim-1 does not open: "},
        {"--simulate=noaccess devices", 2, kUnopenable},
        {"--simulate=badcode:2" + kernel, 3, "identification"},
        {"--simulate download --kernel " + (dir / "missing").string(), 4, "missing"},
        {"--simulate=nak:10" + kernel, 5, "Download kernel failed!"},
        {"--simulate=nak:12" + kernel, 5, "Download k failed! "},
        {"--simulate=noreply:11#2" + kernel, 0, "no response! retry_count=1,cur_pack_num=1"},
    };
    for (const auto& c : cases) {
        const auto r = RunCli(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.arguments << "\n" << r.output;
    }
}

TEST_F(Cli, InfoDecodesBothRecords)
{
    const auto r = RunCli("--simulate info");
    EXPECT_EQ(r.status, 0) << r.output;
    // These are parts of lines, so the hardware id needs no decimal form here. A version word
    // prints as high byte, dot, low byte: 0x0102 shows as 1.2 and 0x0300 as 3.0.
    for (const char* field : {"hardware id : 0x00005A31", "device id   : SIM-PANEL-01", "MAC address : 02:5A:52:00:00:01",
                              "IP address  : 192.168.1.20", "run mode    : 1 (normal system)", "versions    : 1.2 3.0"})
        EXPECT_NE(r.output.find(field), std::string::npos) << field << "\n" << r.output;
}

TEST_F(Cli, HelpVersionAndDevices)
{
    const auto help = RunCli("--help");
    EXPECT_EQ(help.status, 0);
    // The words come from both halves of the text: "--trace" and "Exit status" from Help itself,
    // "QMTOOLS_USB_ID" and "CP936" from the link options' help that it appends.
    for (const char* text : {"--usb-id VVVV:PPPP", "QMTOOLS_USB_ID", "--simulate[=FAULTS]", "--trace", "Exit status",
                             "noreply", "CP936"})
        EXPECT_NE(help.output.find(text), std::string::npos) << text;
    const auto version = RunCli("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.output.starts_with("qmtools-cli ")) << version.output;
    // The id is given through the environment alone, with no --usb-id, and must show up in the
    // listing.
    const auto devices = RunCli("--simulate devices", "QMTOOLS_USB_ID=abcd:0123");
    EXPECT_EQ(devices.status, 0);
    EXPECT_NE(devices.output.find("abcd:0123 simulated panel"), std::string::npos) << devices.output;
}

#ifndef _WIN32  // signals and fork: the POSIX host
// Starts qmtools-cli with its output on a pipe; returns its pid and the pipe's read end.
std::pair<pid_t, std::FILE*> Spawn(const std::vector<std::string>& arguments)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {-1, nullptr};
    // A failed fork returns -1 and takes the parent's path below; the caller checks the pid before
    // it reads.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        // execv wants pointers to non-const characters but does not change them, hence the casts.
        // The list must end with a null pointer. If execv returns at all it has failed, and the
        // child leaves with 127 without running the test program's exit code.
        std::vector<char*> argv{const_cast<char*>(QMTOOLS_CLI)};
        for (const auto& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(QMTOOLS_CLI, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its write end, so reading ends when the child exits. The caller has to
    // close the stream and wait for the pid.
    return {pid, ::fdopen(fds[0], "r")};
}

// A stop signal in the middle of the kernel: the logo went over, the kernel
// was cut off, the root file system never started; the run says so and ends with 8.
TEST_F(Cli, AStopSignalEndsTheRunWithWhatWasSentAndWhatWasNot)
{
    // The kernel is 200 times the size of the others, so it is still on its way when the signal
    // arrives.
    const std::string logo = Image("logo.bmp", 1000), kernel = Image("zImage", 200000), rootfs = Image("rootfs.img", 1000);
    const std::pair<int, const char*> signals[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& [signal, name] : signals) {
        // The program is started without a shell in between, so the pid is its own and the signal
        // reaches it directly.
        auto [pid, out] = Spawn({"--simulate=delay=5", "download", "--logo", logo, "--kernel", kernel, "--rootfs", rootfs});
        ASSERT_GT(pid, 0);
        std::string output;
        char line[4096];
        bool sent = false;
        while (std::fgets(line, sizeof line, out) != nullptr) {
            output += line;
            // The logo precedes the kernel, so it is complete by the time this line appears. The
            // signal must go out once only: a second one would end the program at once, without
            // the report checked below.
            if (!sent && std::string(line).starts_with("Download zImage: 10%")) {
                ::kill(pid, signal);
                sent = true;
            }
        }
        std::fclose(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // If the progress line never came, no signal was sent and the checks that follow would
        // prove nothing.
        ASSERT_TRUE(sent) << output;
        // A normal exit with 8 is required; death by the signal itself would fail WIFEXITED.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 8) << signal << "\n" << output;
        EXPECT_NE(output.find("Download logo.bmp success! "), std::string::npos) << output;
        EXPECT_NE(output.find(std::string("error: interrupted by ") + name +
                              ": sent completely: logo; interrupted: kernel; not sent: rootfs\n"),
                  std::string::npos)
            << output;
        EXPECT_EQ(output.find("Download zImage: 100%"), std::string::npos) << output;
        // Equal first and last positions mean the file name occurs at most once. Both are npos if
        // it does not occur.
        EXPECT_EQ(output.find("rootfs.img"), output.rfind("rootfs.img")) << "never started: " << output;
    }
}

#endif

TEST_F(Cli, EveryImageIsCheckedBeforeAnythingIsSent)
{
    // The logo is valid and goes first, so a program that checked each image only when its turn
    // came would already have sent the logo.
    const std::string logo = " --logo " + Image("logo.bmp", 1000);
    struct Case {
        std::string kernel;
        const char* says;
    };
#ifdef _WIN32
    const Case cases[] = {
        {dir.string(), "it is a folder, not a file"},
        {"NUL", "it is not a regular file"},
        {(dir / "missing").string(), "No such file or directory"},
    };
#else
    // Nobody writes to this FIFO. A plain open for reading would wait for a writer, and the
    // program must refuse it instead.
    const std::string fifo = (dir / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Case cases[] = {
        {dir.string(), "it is a folder, not a file"},
        {"/dev/zero", "it is not a regular file"},
        {fifo, "it is not a regular file"},
        {(dir / "missing").string(), "No such file or directory"},
    };
#endif
    for (const auto& c : cases) {
#ifdef _WIN32
        const auto r = RunCli("--simulate --trace download" + logo + " --kernel " + c.kernel);
#else
        // The time limit turns a hang on the FIFO or the endless device into a failed status
        // instead of a test that never ends.
        const auto r = RunCli("--simulate --trace download" + logo + " --kernel " + c.kernel, "timeout 20");
#endif
        EXPECT_EQ(r.status, 4) << c.kernel << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.kernel << "\n" << r.output;
        // With --trace on, each frame sent would show as a line with this mark, so its absence
        // means the panel got nothing.
        EXPECT_EQ(r.output.find("> "), std::string::npos) << "nothing sent: " << r.output;
    }
}

// Every line of --json is one JSON object; a script can follow a whole run.
TEST_F(Cli, JsonEventsOfTwoSimulatedPanelsParseAndTellTheStory)
{
    // The script is written by a temporary stream that closes at the end of its statement, so
    // Python finds a complete file.
    const std::string script = dir.string() + "/check.py";
    std::ofstream(script) << R"(import json, sys
events = [json.loads(line) for line in sys.stdin]
kinds = [e["event"] for e in events]
assert kinds.count("device") == 2, kinds
assert kinds.count("image_started") == 4, kinds
assert kinds.count("image_done") == 4, kinds
assert kinds[-1] == "summary", kinds
retries = [e for e in events if e["event"] == "retry"]
# the 2nd data request of each panel: the kernel's first packet (the logo went before)
assert len(retries) == 2 and all((r["image"], r["packet"], r["attempt"]) == ("kernel", 0, 1) for r in retries), retries
done = [e for e in events if e["event"] == "image_done"]
assert sorted(e["panel"] for e in done) == ["sim-1", "sim-1", "sim-2", "sim-2"], done
assert all(e["exit"] == "ok" and e["bytes"] > 0 for e in done), done
last = [e for e in events if e["event"] == "progress" and e["panel"] == "sim-2" and e["image"] == "kernel"][-1]
assert last["position"] == last["total"], last
s = events[-1]
assert (s["panels"], s["images"], s["failed"], s["status"]) == (2, 4, 0, 0), s
print("json ok")
)";
    // Two panels with two images each give the four starts and four ends the script counts. The
    // kernel is named first but the logo goes first, which puts the dropped reply on the kernel's
    // packet 0.
    const std::string arguments = "--simulate=panels=2,noreply:11#2 --json --all download --kernel " +
                                  Image("zImage", 3000) + " --logo " + Image("logo.bmp", 100);
#ifdef _WIN32
    // No Python in Wine: the run's lines go to the host's Python through a file
    // (scripts/cross-windows checks them with this same script).
    const auto run = RunCli(arguments);
    EXPECT_EQ(run.status, 0) << run.output;
    const char* saved = std::getenv("QMTOOLS_JSON_CHECK_DIR");
    if (saved == nullptr || *saved == '\0')
        GTEST_SKIP() << "QMTOOLS_JSON_CHECK_DIR not set: the lines are not checked by Python here";
    // Binary mode keeps each line end as the program wrote it.
    std::ofstream(fs::path(saved) / "events.jsonl", std::ios::binary) << run.output;
    std::filesystem::copy_file(script, fs::path(saved) / "check.py", fs::copy_options::overwrite_existing);
#else
    // The status here is Python's: a failed assert makes it nonzero. The program's own status is
    // checked through the summary event.
    const auto r = RunCli(arguments + " | /usr/bin/python3 " + script);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("json ok"), std::string::npos) << r.output;
#endif
}

TEST_F(Cli, SeveralSimulatedPanelsChosenByPortOrSerialWithASummary)
{
    const std::string kernel = " download --kernel " + Image("k", 1200);
    struct Case {
        std::string arguments;
        int status;
        const char* says;
    };
    // Port and serial can name the same panel: sim-1 and SIM-PANEL-01 together are refused as a
    // repeat. The order of sim-3 and sim-1 does not matter to the summary, which counts two
    // panels.
    const Case cases[] = {
        {"--simulate=panels=3" + kernel, 7, "several panels are attached"},
        {"--simulate=panels=3 --device sim-4" + kernel, 6, "--device sim-4 matches no attached panel"},
        {"--simulate=panels=2 --device sim-1 --device SIM-PANEL-01" + kernel, 1, "a second time"},
        {"--simulate=panels=2 --all --device sim-1" + kernel, 1, "exclude each other"},
        {"--simulate=panels=3 --device SIM-PANEL-02" + kernel, 0, "Download k success! "},
        {"--simulate=panels=3 --device sim-3 --device sim-1" + kernel, 0, "== summary: 2 panels, all succeeded"},
        {"--simulate=panels=2,nak:12 --all" + kernel, 5, "sim-2          kernel  transfer"},
        {"--simulate=panels=65" + kernel, 1, "bad panel count"},
        {"--wait=x --simulate info", 1, "--wait=\"x\" is not a number"},
    };
    for (const auto& c : cases) {
        const auto r = RunCli(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.arguments << "\n" << r.output;
    }
}

#ifndef _WIN32  // udev: the Linux host
TEST_F(Cli, UdevRuleIsTheInstalledOneForTheConfiguredId)
{
    const auto r = RunCli("udev-rule");
    EXPECT_EQ(r.status, 0);
    std::ifstream installed(QMTOOLS_UDEV_RULES);
    // If several lines match, the last one is kept.
    std::string line, rule;
    while (std::getline(installed, line))
        if (line.starts_with("SUBSYSTEM=="))
            rule = line;
    // An empty rule would leave just a line end to search for, which nearly any output contains,
    // so the test stops here.
    ASSERT_FALSE(rule.empty());
    EXPECT_NE(r.output.find(rule + "\n"), std::string::npos) << r.output;
    const auto other = RunCli("--usb-id abcd:0123 udev-rule");
    EXPECT_NE(other.output.find("ATTR{idVendor}==\"abcd\", ATTR{idProduct}==\"0123\""), std::string::npos)
        << other.output;
}
#endif

}  // namespace
