// The system and file methods of the slave agent.
#include "MetodosSistema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <constants/platform.h>
#include <constants/slave_methods.h>
#include <headendcommon/identity.h>
#include <platform/files.h>
#include <platform/log.h>
#include <platform/paths.h>
#include <platform/strings.h>
#include <zvkdb/Tables.h>
#include <zvkdb/Tables.h>

#include "esclavo.h"
#include "launchScript.h"
#include "tablaSITASK.h"

namespace vornal {

const std::string CMD_RESET_FACTORY = "/usr/bin/reset_fd";
// CMD_SYSTEMD_RUN is the program that changeFpgaSoc starts. The FPGA switch script path and the
// wanted number are passed to it as arguments.
const std::string CMD_SYSTEMD_RUN = "/usr/bin/systemd-run";
const std::string SCRIPT_CHANGE_FPGA_SOC = "/usr/bin/changeFPGASOC.sh";

namespace {

// This is the one-integer array "(i)" that most methods here reply with. It goes through
// dispatch::finish together with this file's source position.
xmlrpc_value* answerInt(xmlrpc_env* env, int code)
{
    return dispatch::finish(env, xmlrpc_build_value(env, "(i)", code), __FILE__, __LINE__);
}

// It is used only after xmlrpc_decompose_value has set a fault in env, and it hands finish no
// value to send.
xmlrpc_value* decodeFailed(xmlrpc_env* env) { return dispatch::finish(env, nullptr, __FILE__, __LINE__); }

// The parameters are never decoded, so any argument list is accepted. On success the reply has
// eight elements in this order: 0, host name, label, MAC, module model as int, serial, hardware
// version and software version.
xmlrpc_value* doIdentificacion(xmlrpc_env* env, xmlrpc_value*, void*, void*)
{
    return dispatch::guarded(env, "ActualizaIdentificacion", [&]() -> xmlrpc_value* {
        Identificacion id;
        const int code = identificacion(id);
        if (code != 0)
            return answerInt(env, code);
        return dispatch::finish(
            env,
            xmlrpc_build_value(env, "(isssisss)", 0, id.hostname.c_str(), id.etiqueta.c_str(), id.mac.c_str(),
                               static_cast<int>(g_modeloModulo), id.serie.c_str(), id.versionHW.c_str(),
                               id.versionSW.c_str()),
            __FILE__, __LINE__);
    });
}

// The reply is "(i)" holding RDHORA_FAILED for any failure of rdHora. Otherwise it is 0 followed
// by the stream time as a 64-bit "I" value.
xmlrpc_value* doRdHora(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "RdHora", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "doRdHora");
        int entrada = 0;
        xmlrpc_decompose_value(env, params, "(i)", &entrada);
        if (env->fault_occurred)
            return decodeFailed(env);
        int64_t hora = 0;
        if (rdHora(entrada, hora) != 0)
            return answerInt(env, RDHORA_FAILED);
        return dispatch::finish(env, xmlrpc_build_value(env, "(iI)", 0, static_cast<xmlrpc_int64>(hora)),
                                __FILE__, __LINE__);
    });
}

xmlrpc_value* doUpdateNTP(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "UpdateNTP", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "doUpdateNTP");
        // The format "()" accepts only an empty parameter array, so any argument makes the call
        // fail at decoding.
        xmlrpc_decompose_value(env, params, "()");
        if (env->fault_occurred)
            return decodeFailed(env);
        return answerInt(env, launchProgram(CMD_NTP_UPDATE, {}));
    });
}

xmlrpc_value* doResetFactoryEsclavo(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "ResetFactoryEsclavo", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "CResetFactoryEsclavo");
        // This is written to the system log before the parameters are checked, so the attempt is
        // recorded even when decoding fails. "(*)" accepts any parameter array.
        logSys(LOG_NOTICE, "HEADEND::: Try to launch Reset Factory Default");
        xmlrpc_decompose_value(env, params, "(*)");
        if (env->fault_occurred)
            return decodeFailed(env);
        return answerInt(env, launchProgram(CMD_RESET_FACTORY, {}));
    });
}

xmlrpc_value* doEjecutarScript(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "EjecutarScript", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "CEjecutarScript");
        const char* raw = nullptr;
        // "(s*)" takes the first element as the script's command line and ignores anything after
        // it.
        xmlrpc_decompose_value(env, params, "(s*)", &raw);
        if (env->fault_occurred)
            return decodeFailed(env);
        const std::string script = dispatch::takeString(raw);
        slaveLog(LOG_INFO, "doEjecutarScript  nombreScript_str: %s", script.c_str());
        // Running the controller's command line is the method's job.
        return answerInt(env, launchScript(script));
    });
}

xmlrpc_value* doBorrarArchivo(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "BorrarArchivo", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "BORRAR Fichero esclavo");
        const char* raw = nullptr;
        xmlrpc_decompose_value(env, params, "(s*)", &raw);
        if (env->fault_occurred)
            return decodeFailed(env);
        const std::string path = dispatch::takeString(raw);
        // The reply is 0 only when the file existed and DeleteFile succeeded. Otherwise it is 1.
        return answerInt(env, borrarArchivo(path) ? 0 : 1);
    });
}

xmlrpc_value* doRecibirArchivo(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "RecibirArchivo", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "RECIBIR Fichero esclavo");
        const char* raw = nullptr;
        int borrar = 0;
        // The parameters are the path and the delete flag. Only a flag of exactly 1 deletes the
        // file after reading, as recibirArchivo shows.
        xmlrpc_decompose_value(env, params, "(si)", &raw, &borrar);
        if (env->fault_occurred)
            return decodeFailed(env);
        const std::string path = dispatch::takeString(raw);
        std::vector<uint8_t> bytes;
        const int code = recibirArchivo(path, borrar, bytes);
        // An empty vector may give a null data(), so a static byte supplies a valid pointer. The
        // length of 0 still makes the byte string empty.
        static const unsigned char none = 0;
        return dispatch::finish(
            env, xmlrpc_build_value(env, "(i6)", code, bytes.empty() ? &none : bytes.data(), bytes.size()),
            __FILE__, __LINE__);
    });
}

xmlrpc_value* doCGetFPGASOC(xmlrpc_env* env, xmlrpc_value*, void*, void*)
{
    return dispatch::guarded(env, "get_FPGA_SOC", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "doCGetFPGASOC");
        // readFpgaSocVariant writes variant only on success, so an unreadable image answers
        // variant 0 with code 1.
        unsigned variant = 0;
        // Unreadable: the controller tries again instead of switching.
        const int code = readFpgaSocVariant(variant) ? 0 : 1;
        // The order here is the reverse of the other methods: the variant comes first and the
        // status code second.
        return dispatch::finish(env, xmlrpc_build_value(env, "(ii)", static_cast<int>(variant), code), __FILE__,
                                __LINE__);
    });
}

xmlrpc_value* doCChangeFPGASOC(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "Change_FPGA_SOC", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "doCChangeFPGASOC");
        int wanted = 0;
        // "(i*)" takes the wanted image number and ignores any further elements.
        xmlrpc_decompose_value(env, params, "(i*)", &wanted);
        if (env->fault_occurred)
            return decodeFailed(env);
        return answerInt(env, changeFpgaSoc(wanted));
    });
}

xmlrpc_value* doActualizaRefrescoWeb(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "ActualizaRefrescoWeb", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "Actualizar RefrescoWeb");
        int valor = 0;
        xmlrpc_decompose_value(env, params, "(i)", &valor);
        if (env->fault_occurred)
            return decodeFailed(env);
        return answerInt(env, actualizaRefrescoWeb(valor));
    });
}

xmlrpc_value* doCheckSincronizado(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "CheckSincronizado", [&]() -> xmlrpc_value* {
        int entrada = 0;
        xmlrpc_decompose_value(env, params, "(i)", &entrada);
        if (env->fault_occurred)
            return decodeFailed(env);
        slaveLog(LOG_INFO, "doCheckSincronizado entrada a chequear si está sincronizada : %d", entrada);
        // The input is only decoded and logged. The answer is always 0, whatever input is asked
        // about.
        const int sincronizado = 0;
        slaveLog(LOG_INFO, "doCheckSincronizado, valor %i", sincronizado);
        return answerInt(env, sincronizado);
    });
}

// Logs what could not be read and answers the identity's failure.
int identityFailed(const char* what)
{
    slaveLog(LOG_WARNING, "IMPOSSIBLE TO GET THE %s", what);
    logSys(LOG_WARNING, "HEADEND::: IMPOSSIBLE TO GET THE %s", what);
    return IDENTIFICACION_FAILED;
}

}  // namespace

int identificacion(Identificacion& out)
{
    slaveLog(LOG_INFO, "doIdentificacion");
    if (!readFILEtoString(FILE_HOSTNAME, out.hostname))
        return identityFailed("HOSTNAME");
    trim(out.hostname);

    // The freeVector deleter releases the selected rows on every return path. The pointer is null
    // when ConfDB is absent or the query fails, and both cases answer IDENTIFICACION_FAILED.
    std::unique_ptr<std::vector<vornaldb::tConfiguracionWeb*>,
                    void (*)(std::vector<vornaldb::tConfiguracionWeb*>*)>
        rows(ConfDB != nullptr ? vornaldb::tConfiguracionWeb::selectByNombre(ConfDB, KEY_IDENTIFICACION_EQUIPO)
                               : nullptr,
             vornaldb::tConfiguracionWeb::freeVector);
    if (!rows)
        return identityFailed("LABELNAME");
    // No row, or an empty one: the host name.
    if (!rows->empty())
        out.etiqueta = (*rows)[0]->valor.text != nullptr ? (*rows)[0]->valor.text : "NULL";

    out.versionSW = "0.0.0";
    if (!readFILEtoString(FILE_CURRENT_VERSION, out.versionSW))
        return identityFailed("FIRMWARE VERSION");
    eraseTraikingSpaces(out.hostname);
    eraseTraikingSpaces(out.versionSW);
    // The label falls back to the host name when no row was found or the row's text was empty.
    if (out.etiqueta.empty())
        out.etiqueta = out.hostname;
    slaveLog(LOG_DEBUG, "doIdentificacion labelName : %s, hostname : %s, modelo : %i", out.etiqueta.c_str(),
             out.hostname.c_str(), static_cast<int>(g_modeloModulo));

    // These three reads have no failure path. identificacion returns 0 whatever they yield.
    out.serie = getSysfsSingleString(DT_SERIAL);
    out.versionHW = getSysfsSingleString(DT_HW_VERSION);
    out.mac = getSysfsSingleString(DT_MAC);
    slaveLog(LOG_DEBUG, "doIdentificacion numero serie : %s, version HW : %s version SW : %s", out.serie.c_str(),
             out.versionHW.c_str(), out.versionSW.c_str());
    return 0;
}

int rdHora(int entrada, int64_t& hora)
{
    // A reader is built for each call on the requested input, cast to unsigned. For example,
    // entrada -1 becomes 4294967295.
    tablaSITASK reader(static_cast<uint32_t>(entrada));
    slaveLog(LOG_DEBUG, "source %i", entrada);
    if (!reader.getHora(hora))
        return RDHORA_FAILED;
    // No valid stream time: never a time of 1970 for the controller.
    if (hora == 0) {
        slaveLog(LOG_WARNING, "doRdHora: input %d has no valid stream time", entrada);
        return RDHORA_FAILED;
    }
    slaveLog(LOG_DEBUG, "Hora Actual %llu", static_cast<unsigned long long>(hora));
    return 0;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes, std::size_t maxBytes, bool* tooLarge)
{
    // The outputs are reset first, so every false return leaves bytes empty and *tooLarge false
    // unless it is set below. recibirArchivo relies on bytes.empty() rather than on the return
    // value.
    bytes.clear();
    if (tooLarge != nullptr)
        *tooLarge = false;
    // Non-blocking open and regular files only: a FIFO or a device never
    // holds the agent.
    const int fd = open(rootedPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        slaveLog(LOG_ERR, "ReadFile : No se puedo abrir el fichero %s", path.c_str());
        return false;
    }
    // The stat size is checked before any byte is read. A 1048577-byte file against the 1048576
    // limit is refused at once and flagged as too large.
    if (static_cast<std::size_t>(st.st_size) > maxBytes) {
        close(fd);
        slaveLog(LOG_ERR, "ReadFile : fichero %s de %lld bytes, mayor que %zu: no se envia", path.c_str(),
                 static_cast<long long>(st.st_size), maxBytes);
        if (tooLarge != nullptr)
            *tooLarge = true;
        return false;
    }
    std::vector<uint8_t> data;
    // The reservation follows the stat size, which the size check has already bounded by maxBytes.
    data.reserve(static_cast<std::size_t>(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // The limit is checked before each append, so data never passes maxBytes even if the file
        // grows after fstat. For example, with 1040000 bytes already read, a further 65536-byte
        // chunk makes 1105536, which is over 1048576 and fails as too large.
        if (n > 0 && data.size() + static_cast<std::size_t>(n) > maxBytes) {
            // Grown while read.
            close(fd);
            slaveLog(LOG_ERR, "ReadFile : fichero %s mayor que %zu bytes: no se envia", path.c_str(), maxBytes);
            if (tooLarge != nullptr)
                *tooLarge = true;
            return false;
        }
        if (n > 0) {
            data.insert(data.end(), buf, buf + n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A read of 0 bytes is end of file and ends the loop. A negative read, other than
            // EINTR, fails with the same log line as a failed open.
            if (n < 0) {
                close(fd);
                slaveLog(LOG_ERR, "ReadFile : No se puedo abrir el fichero %s", path.c_str());
                return false;
            }
            break;
        }
    }
    close(fd);
    // bytes receives the data only here, after a complete read, so a failure part-way through
    // never leaves partial contents in it.
    bytes.swap(data);
    return true;
}

bool borrarArchivo(const std::string& path)
{
    struct stat st;
    // A file that is not there was not deleted.
    const bool there = lstat(rootedPath(path).c_str(), &st) == 0;
    if (!there || !DeleteFile(path)) {
        slaveLog(LOG_WARNING, "Impossible to delete the file %s", path.c_str());
        return false;
    }
    return true;
}

int recibirArchivo(const std::string& path, int borrar, std::vector<uint8_t>& bytes)
{
    bool tooLarge = false;
    // The boolean result is ignored. Success is judged from tooLarge and from whether bytes is
    // empty.
    ReadFile(path, bytes, RECIBIR_ARCHIVO_MAX_BYTES, &tooLarge);
    // A file too large to send is kept for a reader on the module.
    if (tooLarge)
        return 1;
    // The delete runs even when the read produced nothing. Any flag other than 1 keeps the file.
    if (borrar == 1 && !borrarArchivo(path))
        return 1;
    // Code 0 needs at least one byte read. An empty regular file, or one that could not be read,
    // answers 1.
    return bytes.empty() ? 1 : 0;
}

bool readFpgaSocVariant(unsigned& variant)
{
    std::string text;
    if (!readFILEtoString(SYS_FPGA_SOC_VARIANT, text))
        return false;
    trim(text);
    // Only decimal digits pass this check, so signs, hex and inner spaces are refused. For
    // example, "12\n" trims to "12" and gives 12, while "-1" fails here rather than wrapping in
    // strtoul.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    // The 0xFFFFFFFF bound matters where unsigned long is 64-bit. It keeps the value within the
    // unsigned that is returned.
    if (errno != 0 || v > 0xFFFFFFFFul)
        return false;
    variant = static_cast<unsigned>(v);
    return true;
}

int changeFpgaSoc(int wanted)
{
    unsigned current = 0;
    // An image that cannot be read is taken as unknown: the switch starts.
    const bool known = readFpgaSocVariant(current);
    slaveLog(LOG_DEBUG, "doCChangeFPGASOC SOC %i, old %i", wanted, known ? static_cast<int>(current) : -1);
    // Nothing is launched when the current image is already the wanted one.
    if (known && static_cast<int>(current) == wanted)
        return 0;
    // For example, wanted 2 runs systemd-run /usr/bin/changeFPGASOC.sh 2. The answer is
    // launchProgram's result for that command.
    return launchProgram(CMD_SYSTEMD_RUN, {SCRIPT_CHANGE_FPGA_SOC, std::to_string(wanted)});
}

int actualizaRefrescoWeb(int valor)
{
    // With no TempDB, nothing is written and the answer is 0.
    if (TempDB == nullptr)
        return 0;
    vornaldb::tWeb row;
    // The row sets the refresh value and a pending-write flag of 1. Only the fields set here go
    // into the update that buildUpdate produces.
    row.setRefrescar(vornaldb::tSqlite2int(valor));
    row.setEstadoPendienteWR(vornaldb::tSqlite2int(1));
    std::string sql;
    row.buildUpdate(sql);
    // The condition "1=1" makes the update apply to every row of the Web table.
    sql += " WHERE 1=1 ";
    int rowId = 0;
    TempDB->execQuery(sql, rowId, "Web", vornaldb::DEFAULT_TIMEOUT_MS);
    // rowId is filled by execQuery but not used. Only TempDB's fault state decides the answer.
    return TempDB->fault ? TempDB->faultCode : 0;
}

// Each getName returns the method name the class is registered under, and each getHandler returns
// its do function. CDlFicheroEsclavo serves BorrarArchivo, and CRdFicheroEsclavo serves
// RecibirArchivo.
std::string CIdentificacion::getName() { return METHOD_ACTUALIZA_IDENTIFICACION; }
xmlrpc_method2 CIdentificacion::getHandler() { return &doIdentificacion; }
std::string CRdHora::getName() { return METHOD_RD_HORA; }
xmlrpc_method2 CRdHora::getHandler() { return &doRdHora; }
std::string UpdateNTP::getName() { return METHOD_UPDATE_NTP; }
xmlrpc_method2 UpdateNTP::getHandler() { return &doUpdateNTP; }
std::string CResetFactoryEsclavo::getName() { return METHOD_RESET_FACTORY_ESCLAVO; }
xmlrpc_method2 CResetFactoryEsclavo::getHandler() { return &doResetFactoryEsclavo; }
std::string CEjecutarScript::getName() { return METHOD_EJECUTAR_SCRIPT; }
xmlrpc_method2 CEjecutarScript::getHandler() { return &doEjecutarScript; }
std::string CDlFicheroEsclavo::getName() { return METHOD_BORRAR_ARCHIVO; }
xmlrpc_method2 CDlFicheroEsclavo::getHandler() { return &doBorrarArchivo; }
std::string CRdFicheroEsclavo::getName() { return METHOD_RECIBIR_ARCHIVO; }
xmlrpc_method2 CRdFicheroEsclavo::getHandler() { return &doRecibirArchivo; }
std::string CGetFPGASOC::getName() { return METHOD_GET_FPGA_SOC; }
xmlrpc_method2 CGetFPGASOC::getHandler() { return &doCGetFPGASOC; }
std::string CChangeFPGASOC::getName() { return METHOD_CHANGE_FPGA_SOC; }
xmlrpc_method2 CChangeFPGASOC::getHandler() { return &doCChangeFPGASOC; }
std::string CActualizaRefrescoWeb::getName() { return METHOD_ACTUALIZA_REFRESCO_WEB; }
xmlrpc_method2 CActualizaRefrescoWeb::getHandler() { return &doActualizaRefrescoWeb; }
std::string CCheckSincronizado::getName() { return METHOD_CHECK_SINCRONIZADO; }
xmlrpc_method2 CCheckSincronizado::getHandler() { return &doCheckSincronizado; }

}  // namespace vornal
