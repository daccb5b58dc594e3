// The system and file methods: identity, an input's stream time, board
// commands and scripts, the FPGA image, files to and from the module, the
// web refresh flag and the synchronisation check.
#ifndef ESCLAVO_METODOSSISTEMA_H
#define ESCLAVO_METODOSSISTEMA_H

#include <cstdint>
#include <string>
#include <vector>

#include "CDispatcher.h"

namespace vornal {

// Board commands the agent starts (program, then its arguments).
extern const std::string CMD_RESET_FACTORY;         // "/usr/bin/reset_fd"
extern const std::string CMD_SYSTEMD_RUN;           // "/usr/bin/systemd-run"
extern const std::string SCRIPT_CHANGE_FPGA_SOC;    // "/usr/bin/changeFPGASOC.sh"

// Identity that cannot be read (host name, label query or software version).
const int IDENTIFICACION_FAILED = -90;
// No valid stream time on the input (task absent, failing or without time).
const int RDHORA_FAILED = -10001;

// The identity of the module: 0 and its fields, or IDENTIFICACION_FAILED.
struct Identificacion {
    std::string hostname, etiqueta, mac, serie, versionHW, versionSW;
};
int identificacion(Identificacion& out);

// The input's stream time: 0 and the time, or RDHORA_FAILED.
int rdHora(int entrada, int64_t& hora);

// Largest file RecibirArchivo sends: the controller's client takes no reply
// over 1 MiB.
const std::size_t RECIBIR_ARCHIVO_MAX_BYTES = 1048576;

// Reads a whole regular file (a board path, under the platform root) of at
// most maxBytes into bytes; false (nothing read, a line logged) when it
// cannot be opened, is no regular file or is larger (*tooLarge set then).
bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes,
              std::size_t maxBytes = RECIBIR_ARCHIVO_MAX_BYTES, bool* tooLarge = nullptr);

// Removes the file; false when it was not there or could not be removed.
bool borrarArchivo(const std::string& path);

// RecibirArchivo's code and bytes for path and its delete flag.
int recibirArchivo(const std::string& path, int borrar, std::vector<uint8_t>& bytes);

// The FPGA image number of the board; false when it cannot be read or is no
// number.
bool readFpgaSocVariant(unsigned& variant);

// Change_FPGA_SOC's answer: 0 when the image is already the wanted one,
// else the launch result of the switch.
int changeFpgaSoc(int wanted);

// ActualizaRefrescoWeb's answer: 0, or the SQLite code of a failed update.
int actualizaRefrescoWeb(int valor);

#define ESCLAVO_SYSTEM_METHODS(X)                                \
    X(CIdentificacion, METHOD_ACTUALIZA_IDENTIFICACION)           \
    X(CRdHora, METHOD_RD_HORA)                                    \
    X(UpdateNTP, METHOD_UPDATE_NTP)                               \
    X(CResetFactoryEsclavo, METHOD_RESET_FACTORY_ESCLAVO)         \
    X(CEjecutarScript, METHOD_EJECUTAR_SCRIPT)                    \
    X(CDlFicheroEsclavo, METHOD_BORRAR_ARCHIVO)                   \
    X(CRdFicheroEsclavo, METHOD_RECIBIR_ARCHIVO)                  \
    X(CGetFPGASOC, METHOD_GET_FPGA_SOC)                           \
    X(CChangeFPGASOC, METHOD_CHANGE_FPGA_SOC)                     \
    X(CActualizaRefrescoWeb, METHOD_ACTUALIZA_REFRESCO_WEB)       \
    X(CCheckSincronizado, METHOD_CHECK_SINCRONIZADO)

#define ESCLAVO_DECLARE_METHOD(cls, name)     \
    class cls : public CDispatcher {          \
    public:                                   \
        std::string getName() override;       \
        xmlrpc_method2 getHandler() override; \
    };
ESCLAVO_SYSTEM_METHODS(ESCLAVO_DECLARE_METHOD)
#undef ESCLAVO_DECLARE_METHOD

}  // namespace vornal

#endif
