// The frame of the synchronisation's table steps: versions, lines, faults
// and transactions.
#include "sync_paso.h"

#include <cstdarg>

#include <sqlite3.h>

#include <platform/log.h>

#include "model/globales.h"
#include "registry/sincronizacionDatos.h"

namespace vornal {

// claves_ keeps only the pointers, so each key string must outlive the step.
PasoSincronizacion::PasoSincronizacion(sincronizacionDatos& datos, listaVersiones& lista,
                                       std::initializer_list<const std::string*> claves)
    : datos_(datos), lista_(lista), claves_(claves) {}

// Rolls back only what is still open; after confirmar() both flags are false and this does
// nothing.
PasoSincronizacion::~PasoSincronizacion() { deshacer(); }

// A step without keys counts as synchronised.
bool PasoSincronizacion::sincronizado() const {
    for (const std::string* clave : claves_)
        if (!lista_.isSincronizada(*clave)) return false;
    return true;
}

bool PasoSincronizacion::completo() const { return version() == -2; }

// -2 is what completo() tests; a step without keys also reads -2 and so counts as complete.
int PasoSincronizacion::version() const { return claves_.empty() ? -2 : lista_.getVersion(*claves_.front()); }

void PasoSincronizacion::banner(const char* texto) { logMascara(MASCARA_INFO, LOG_INFO, "%s", texto); }

void PasoSincronizacion::cierre(const char* formato, ...) {
    // Checked first, so nothing is formatted while the information bit is off.
    if (!logActivo(MASCARA_INFO)) return;
    va_list ap;
    va_start(ap, formato);
    vlogSys(LOG_NOTICE, formato, ap);
    va_end(ap);
}

void PasoSincronizacion::logFallo(bool remoto, int lugar, int codigo, const char* fichero, int linea) {
    const char* familia = remoto ? "REMOTE module" : "database";
    if (lugar == 0)
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing %s. Code error : %d in file %s, line %d\n", familia, codigo,
                   fichero, linea);
    else
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing %s (%d). Code error : %d in file %s, line %d\n", familia,
                   lugar, codigo, fichero, linea);
}

// The client kept here is how abortar() later tells module faults from database faults. It also
// sets dbName, so a later empezar() uses the database named last.
XmlrpcClient* PasoSincronizacion::modulo(const char* baseDatos, int lugar, const char* fichero, int linea) {
    cliente_ = datos_.cliente;
    if (cliente_ == nullptr) {
        logFallo(true, lugar, XmlrpcClient::FAULT_NOT_CONNECTED, fichero, linea);
        deshacer();
        return nullptr;
    }
    // A transaction an earlier step left open there goes first.
    datos_.deshacerTransaccionSinCerrar();
    cliente_->dbName = baseDatos;
    return cliente_;
}

// Without a database, the fault is logged with code 0 and whatever the step opened is rolled back.
vornaldb::CDB* PasoSincronizacion::controlador(int lugar, const char* fichero, int linea) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) {
        logFallo(false, lugar, 0, fichero, linea);
        deshacer();
    }
    return bd;
}

bool PasoSincronizacion::empezar(bool enModulo, bool enControlador, const char* fichero, int linea, int lugar) {
    if (enModulo) {
        // If modulo() was not called before, the transaction opens on "ConfDB".
        if (cliente_ == nullptr && modulo("ConfDB", lugar, fichero, linea) == nullptr) return false;
        cliente_->beginTransaction();
        // A SQLITE_ERROR on BEGIN means a transaction is already open there. It is rolled back and
        // BEGIN is tried once more, and a second failure falls to fallo() below.
        if (cliente_->fault && cliente_->faultCode == SQLITE_ERROR) {
            // "within a transaction": the one open there is never this
            // controller's own (a controller killed mid-step left it after a
            // restart), and it holds the module's database locked.
            logMascara(MASCARA_ERRORES, LOG_WARNING,
                       "Transaccion abierta en %s del modulo %s: se deshace y se empieza de nuevo",
                       cliente_->dbName.c_str(), cliente_->host.c_str());
            cliente_->Rollback();
            cliente_->beginTransaction();
        }
        // A BEGIN that got no answer may still reach the agent later.
        moduloAbierto_ = !cliente_->fault || sinRespuesta(cliente_->faultCode);
        if (fallo(cliente_, lugar, fichero, linea)) return false;
    }
    if (enControlador) {
        vornaldb::CDB* bd = controlador(lugar, fichero, linea);
        if (bd == nullptr) return false;
        // The controller opens after the module, so a failure here also rolls the module back
        // through fallo().
        bd->beginTransaction();
        if (fallo(bd, lugar, fichero, linea)) return false;
        controladorAbierto_ = true;
    }
    return true;
}

bool PasoSincronizacion::confirmar(const char* fichero, int linea) {
    if (moduloAbierto_) {
        // If this commit fails, controladorAbierto_ is still true, so deshacer() rolls the
        // controller back. If the controller commit fails later, the module is already committed
        // and only the controller is rolled back.
        cliente_->Commit();
        if (fallo(cliente_, 3, fichero, linea)) return false;
        moduloAbierto_ = false;
    }
    if (controladorAbierto_) {
        vornaldb::CDB* bd = bdConfigGlobal.get();
        bd->Commit();
        if (fallo(bd, 3, fichero, linea)) return false;
        controladorAbierto_ = false;
    }
    return true;
}

// Kept apart from confirmar(). The caller marks the keys only after a successful commit.
void PasoSincronizacion::marcar() {
    for (const std::string* clave : claves_) lista_.marcarSincronizada(*clave);
}

bool PasoSincronizacion::fallo(vornaldb::CDB* bd, int lugar, const char* fichero, int linea) {
    if (bd == nullptr || !bd->fault) return false;
    abortar(bd, lugar, fichero, linea);
    return true;
}

int PasoSincronizacion::abortar(vornaldb::CDB* bd, int lugar, const char* fichero, int linea) {
    // Only faults on the client taken by modulo() are logged as module faults; any other CDB, a
    // batch included, is logged as a database fault.
    return abortarComo(bd != nullptr && bd == cliente_, bd, lugar, fichero, linea);
}

int PasoSincronizacion::abortarComo(bool remoto, vornaldb::CDB* bd, int lugar, const char* fichero, int linea) {
    const int codigo = bd != nullptr ? bd->faultCode : 0;
    // Only a no-answer fault of the module's own client stops further calls to it.
    if (bd != nullptr && bd == cliente_ && sinRespuesta(codigo)) moduloMudo_ = true;
    logFallo(remoto, lugar, codigo, fichero, linea);
    deshacer();
    return PASO_ABORTA;
}

// What the step opened rolled back.  A module that stopped answering is not
// called again now: its transaction is left for the next contact to roll
// back (sincronizacionDatos::deshacerTransaccionSinCerrar).
void PasoSincronizacion::deshacer() {
    if (moduloAbierto_ && cliente_ != nullptr) {
        if (moduloMudo_)
            datos_.transaccionSinCerrar = cliente_->dbName;
        else
            cliente_->Rollback();
    }
    moduloAbierto_ = false;
    // The controller is rolled back whatever happened on the module side. The flags are reset, so
    // a second call, from the destructor, does nothing.
    if (controladorAbierto_ && bdConfigGlobal != nullptr) bdConfigGlobal->Rollback();
    controladorAbierto_ = false;
}

}  // namespace vornal
