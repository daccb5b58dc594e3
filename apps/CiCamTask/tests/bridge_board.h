#pragma once
// A module board for the CI task as a program: a platform root with camsim
// as the CI bridge (the SPI bus, the lines and the cards), modulesim as the
// main task, and the task itself with its log lines on a file.
#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <testsupport/testsupport.h>

namespace bridge_test {

using nlohmann::json;

class Board {
public:
    // camsimArgs follow "serve --dir DIR --root ROOT"; ctlBefore are camsim
    // commands given before the task starts.  Without the task (a test
    // driving the bridge itself) modulesim is not started either.
    // taskArgs follow the task's program name.
    explicit Board(const std::vector<std::string>& camsimArgs, const std::vector<std::string>& ctlBefore = {},
                   bool withTask = true, const std::vector<std::string>& taskArgs = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    bool ready() const { return ready_; }
    const vornal::test::ScratchRoot& root() const { return root_; }
    std::string ctl(const std::string& command) const;
    std::vector<json> journal() const;
    // Every CI notification state published on a main-task port (9520, 9530).
    std::vector<int> states(int port) const;
    // Every bitrate notified on a main-task port.
    std::vector<int> bitrates(int port) const;
    // One control-service call on a slot's port; its JSON result line.
    std::string call(int port, const std::string& callJson) const;
    std::string log() const;
    bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
    // Sends SIGTERM (when asked) and waits for the task: its exit status, or -1.
    int finish(bool terminate);
    // Ends the task at once (SIGKILL), for a task held in its failed pause.
    void kill();

private:
    vornal::test::ScratchRoot root_;
    std::string dir_;
    pid_t camsim_ = -1;
    pid_t modulesim_ = -1;
    pid_t task_ = -1;
    bool ready_ = false;
};

// userlog_server.py serving on the master's name; the events it received.
class UserLogMaster {
public:
    explicit UserLogMaster(const std::string& eventsFile);
    ~UserLogMaster();
    UserLogMaster(const UserLogMaster&) = delete;
    UserLogMaster& operator=(const UserLogMaster&) = delete;
    bool ready() const { return ready_; }
    std::vector<json> events() const;

private:
    std::string events_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// "slot connected" in camsim's journal: the module answered a transport
// connection's creation on that slot.
bool transportConnected(const std::vector<json>& journal, int slot);

}  // namespace bridge_test
