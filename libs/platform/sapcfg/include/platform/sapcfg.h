// Writer of the SAP announcement configuration file of one module: the
// announcer's settings and one program per announced stream.
//
// The file is text, one "key=value" per line: first the settings
//
//   time=<announcement time>
//   interface=<network interface>
//   user=<user>
//   ip=<IP>
//   programs=<number of programs>
//
// then one block per program, in the order they were added, each opened by
// an empty line and "[program <n>]" (n from 1):
//
//   protocol, name, field3, field4, field5, address, port, group, field9,
//   flag (0 or 1)
//
// the keys in this order, the values as given to addNewProgram.  In every
// value a backslash is written as "\\", a line feed as "\n" and a carriage
// return as "\r", so each entry stays on its own line.
#ifndef PLATFORM_SAPCFG_H
#define PLATFORM_SAPCFG_H

#include <cstdint>
#include <string>
#include <vector>

namespace SAPCfg {

struct SAPProgram {
    std::string protocol;  // "udp", "rtp" or empty
    std::string name;
    std::string field3;
    std::string field4;
    std::string field5;
    std::string address;  // destination address
    unsigned short port = 0;
    std::string group;  // SAP group name
    std::string field9;
    bool flag = false;
};

class SAPCfgFile {
public:
    // Path FILE_SAP_CONFIG, time 5, interface IF_SAP_VLAN, no user, no IP,
    // no program.
    SAPCfgFile();
    virtual ~SAPCfgFile();

    void setFilePath(const std::string& path) { filePath = path; }
    const std::string& getFilePath() const { return filePath; }
    void setTime(uint16_t value) { time = value; }
    uint16_t getTime() const { return time; }
    void setInterface(const std::string& value) { interface = value; }
    const std::string& getInterface() const { return interface; }
    void setUser(const std::string& value) { user = value; }
    const std::string& getUser() const { return user; }
    void setIP(const std::string& value) { ip = value; }
    const std::string& getIP() const { return ip; }

    void deletePrograms();
    void addNewProgram(std::string protocol, std::string name, std::string field3, std::string field4,
                       std::string field5, std::string address, unsigned short port, std::string group,
                       std::string field9, bool flag);
    const std::vector<SAPProgram>& getPrograms() const { return programs; }

    // The text of the file as generateNewSapCfgFile writes it.
    std::string text() const;
    // Writes the file whole at the path (the path as given: a relative one
    // is relative to the working directory) through a temporary file in the
    // same directory, so a reader sees the old file or the new one.  False,
    // the old file left, when it could not be written.
    bool generateNewSapCfgFile() const;

private:
    std::string filePath;
    uint16_t time = 5;
    std::string interface;
    std::string user;
    std::string ip;
    std::vector<SAPProgram> programs;
};

}  // namespace SAPCfg

#endif
