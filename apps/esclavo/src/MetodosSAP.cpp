// The SAP configuration method of the slave agent.
#include "MetodosSAP.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include <constants/platform.h>
#include <constants/slave_methods.h>
#include <platform/files.h>
#include <platform/log.h>

#include "esclavo.h"
#include "launchScript.h"

namespace vornal {

namespace {

// The words of a command line without quoting (the service commands).
std::vector<std::string> words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    // Splitting is on whitespace only, so "systemctl stop sapserver.service" gives three words and
    // quoted arguments are not kept together.
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Writes the file beside its place and renames it over, so that a failed
// write leaves the previous file whole.
bool replaceFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const std::string temporary = path + ".new";
    // The temporary file sits beside the target, and when either step fails it is deleted so no
    // ".new" file is left behind.
    if (write_char_vector_to_file(bytes, temporary, false) && moveFile(temporary, path))
        return true;
    DeleteFile(temporary);
    return false;
}

xmlrpc_value* doConfigureSAPServer(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "configureSAP", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "doConfigureSAPServer");
        int mode = 0, announcements = 0;
        const unsigned char* data = nullptr;
        std::size_t length = 0;
        xmlrpc_decompose_value(env, params, "(ii6*)", &mode, &announcements, &data, &length);
        if (env->fault_occurred)
            return dispatch::finish(env, nullptr, __FILE__, __LINE__);
        const std::vector<uint8_t> bytes(data, data + length);
        // The "6" format hands over its own malloc'd copy of the bytes, freed here once copied
        // into the vector.
        std::free(const_cast<unsigned char*>(data));
        const int code = configurarServidorSAP(mode, announcements, bytes);
        return dispatch::finish(env, xmlrpc_build_value(env, "(i)", code), __FILE__, __LINE__);
    });
}

}  // namespace

int configurarServidorSAP(int mode, int announcements, const std::vector<uint8_t>& bytes)
{
    slaveLog(LOG_INFO, "configurarServidorSAP SAPMode %i, tablaSIDatos size %i", mode,
             static_cast<int>(bytes.size()));
    if (!replaceFile(FILE_SAP_CONFIG_SYSTEM, bytes)) {
        slaveLog(LOG_ERR, "configurarServidorSAP: %s could not be written", FILE_SAP_CONFIG_SYSTEM.c_str());
        return SAP_FILE_NOT_WRITTEN;
    }
    std::vector<std::string> command =
        words(mode == 1 && announcements > 0 ? CMD_SAPSERVER_RESTART : CMD_SAPSERVER_STOP);
    const std::string program = command.front();
    command.erase(command.begin());
    // The first word is the program and the rest its arguments.
    return launchTool(program, command);
}

std::string ConfigureSAPServer::getName() { return METHOD_CONFIGURE_SAP; }
xmlrpc_method2 ConfigureSAPServer::getHandler() { return &doConfigureSAPServer; }

}  // namespace vornal
