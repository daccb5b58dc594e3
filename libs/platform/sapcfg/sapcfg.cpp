// Writer of the SAP announcement configuration file of one module.
#include "platform/sapcfg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <constants/platform.h>

namespace SAPCfg {

namespace {

// Doubles each backslash and turns line feed and carriage return into two-character sequences. A
// value therefore never breaks its line, and a literal backslash-n in the input comes out as
// "\\n", so it cannot be read back as an escaped line feed.
std::string escapar(const std::string& valor) {
    std::string out;
    for (char c : valor) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Only the value is escaped, so each key passed here must itself be free of line breaks.
void linea(std::string& out, const char* clave, const std::string& valor) {
    out += clave;
    out += '=';
    out += escapar(valor);
    out += '\n';
}

// Loops because write may take fewer bytes than asked. It retries on EINTR, and a zero return
// counts as failure so the loop cannot spin without progress.
bool escribirTodo(int fd, const std::string& texto) {
    size_t hecho = 0;
    while (hecho < texto.size()) {
        ssize_t n = ::write(fd, texto.data() + hecho, texto.size() - hecho);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        hecho += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

SAPCfgFile::SAPCfgFile() : filePath(vornal::FILE_SAP_CONFIG), interface(vornal::IF_SAP_VLAN) {}

SAPCfgFile::~SAPCfgFile() = default;

void SAPCfgFile::deletePrograms() { programs.clear(); }

void SAPCfgFile::addNewProgram(std::string protocol, std::string name, std::string field3, std::string field4,
                               std::string field5, std::string address, unsigned short port, std::string group,
                               std::string field9, bool flag) {
    programs.push_back({std::move(protocol), std::move(name), std::move(field3), std::move(field4),
                        std::move(field5), std::move(address), port, std::move(group), std::move(field9), flag});
}

// The counter is pre-incremented, so blocks are numbered from 1. With two programs the settings
// end "programs=2", followed by "[program 1]" and "[program 2]".
std::string SAPCfgFile::text() const {
    std::string out;
    linea(out, "time", std::to_string(time));
    linea(out, "interface", interface);
    linea(out, "user", user);
    linea(out, "ip", ip);
    linea(out, "programs", std::to_string(programs.size()));
    unsigned n = 0;
    for (const SAPProgram& p : programs) {
        out += "\n[program " + std::to_string(++n) + "]\n";
        linea(out, "protocol", p.protocol);
        linea(out, "name", p.name);
        linea(out, "field3", p.field3);
        linea(out, "field4", p.field4);
        linea(out, "field5", p.field5);
        linea(out, "address", p.address);
        linea(out, "port", std::to_string(p.port));
        linea(out, "group", p.group);
        linea(out, "field9", p.field9);
        linea(out, "flag", p.flag ? "1" : "0");
    }
    return out;
}

bool SAPCfgFile::generateNewSapCfgFile() const {
    if (filePath.empty()) return false;
    // mkstemp replaces the trailing six X characters in this buffer with a unique name beside the
    // target, which keeps the temporary on the same file system for the rename.
    std::string temporal = filePath + ".XXXXXX";
    int fd = ::mkstemp(temporal.data());
    if (fd < 0) return false;
    bool ok = escribirTodo(fd, text());
    // mkstemp creates the file readable by its owner only, so the final mode is set here. Each
    // step runs even after an earlier failure, so the descriptor is always closed.
    ok = ::fchmod(fd, 0644) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // The rename happens only if writing, mode and close all succeeded, so a partial file never
    // replaces the old one.
    if (ok) ok = std::rename(temporal.c_str(), filePath.c_str()) == 0;
    // On any failure the temporary is removed and the target is not touched.
    if (!ok) ::unlink(temporal.c_str());
    return ok;
}

}  // namespace SAPCfg
