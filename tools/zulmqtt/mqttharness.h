// Real processes for the bridge's tests and benchmark: a mosquitto broker on a
// free 127.0.0.1 port with a generated configuration, the zulmqtt program, and
// an MQTT client in the calling process that records what it receives.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct mosquitto;

namespace zulmqtt::testing {

// A 127.0.0.1 port nobody listens on right now.
int FreePort();
// A connected TCP socket to 127.0.0.1:port, or -1.
int ConnectLocal(int port);
// Whether something accepts connections on 127.0.0.1:port.
bool Accepts(int port);
// A new folder /tmp/STEM.XXXXXX.
std::filesystem::path TempDir(const char* stem);
// The last `bytes` of a file.
std::string Tail(const std::filesystem::path& p, size_t bytes = 4000);

// A child process with its output in a log file; killed by the destructor.
class Child {
public:
    Child() = default;
    ~Child() { Kill(SIGKILL); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool Spawn(const std::vector<std::string>& argv, const std::filesystem::path& log);
    // Sends the signal and reaps the process (SIGKILL after 10 s); its exit status or -1.
    int Kill(int sig);
    bool Alive();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

class Broker {
public:
    Broker();
    ~Broker();
    // Starts mosquitto on `port` (0: a free one); true once it accepts connections.
    bool Start(std::string& error, int port = 0);
    void Kill(int sig = 9) { proc_.Kill(sig); }
    int port() const { return port_; }
    pid_t pid() const { return proc_.pid(); }
    std::string LogTail() const;

private:
    std::filesystem::path dir_;
    Child proc_;
    int port_ = 0;
};

class Bridge {
public:
    // `binDir` holds zulmqtt.
    explicit Bridge(std::string binDir);
    ~Bridge();
    bool Start(const std::string& configText, std::string& error);
    int Kill(int sig) { return proc_.Kill(sig); }
    bool Alive() { return proc_.Alive(); }
    pid_t pid() const { return proc_.pid(); }
    std::string LogTail() const;

private:
    std::string binDir_;
    std::filesystem::path dir_;
    Child proc_;
};

struct Message {
    std::string topic, payload;
    bool retain = false;
    std::string correlation;
};

// An MQTT v5 client that keeps every message it receives.
class Probe {
public:
    using Hook = std::function<void(const Message&)>;
    // `hook`, when given, sees each message on libmosquitto's thread and nothing is kept.
    explicit Probe(std::string id, Hook hook = {});
    ~Probe();
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    bool Connect(int port, std::string& error);
    bool Subscribe(const std::string& pattern);
    bool Publish(const std::string& topic, const std::string& payload, bool retain = false,
                 const std::string& responseTopic = {}, const std::string& correlation = {});

    std::vector<Message> Messages(const std::string& topic) const;
    std::optional<Message> Last(const std::string& topic) const;
    // Waits until some received message on `topic` satisfies `test`.
    bool WaitFor(const std::string& topic, const std::function<bool(const Message&)>& test,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
    void Clear();

private:
    void OnMessage(Message m);
    mosquitto* mosq_ = nullptr;
    Hook hook_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Message> messages_;
    bool subscribed_ = false;
};

// The port and tags the bridge's and the web console's tests share: a
// counter and a ramp the simulated PLC moves (area 3), and two data
// registers to write (area 2).
inline constexpr const char* kTestProject = R"(
[[register]]
portNo = 1
plcno = 1
widthCode = 0x22
regid = 3
addr = 0
width = 2

[[register]]
portNo = 1
plcno = 1
widthCode = 0x22
regid = 2
addr = 100
width = 2

[[register]]
portNo = 1
plcno = 1
widthCode = 0x22
regid = 2
addr = 110
width = 1
)";
inline constexpr const char* kTestTags = R"(
[[tag]]
name = "live/counter"
register = "1:3:word:0"
format = "unsigned"

[[tag]]
name = "live/ramp"
register = "1:3:word:1"
format = "unsigned"
scale = 0.1

[[tag]]
name = "data"
register = "1:2:word:100:2"
writable = true

[[tag]]
name = "setpoint"
register = "1:2:word:110"
format = "unsigned"
scale = 0.1
writable = true
)";

// The number after "key": in a flat JSON object, or nullopt.
std::optional<double> JsonNumber(const std::string& json, const std::string& key);

}  // namespace zulmqtt::testing
