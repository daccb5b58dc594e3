// The frame every table step of a synchronisation pass shares: version test
// and marking, full or pending selection, banner and closing lines, the two
// fault families and the transactions on the module, the controller or both.
#ifndef CONTROLADOR_SYNC_PASO_H
#define CONTROLADOR_SYNC_PASO_H

#include <initializer_list>
#include <string>
#include <vector>

#include <zvkdb/CDB.h>
#include <zvknet/XmlrpcClient.h>

#include "model/listaVersiones.h"
#include "registry/sincronizacionDatos.h"

namespace vornal {

// The place of a call, for the fault lines.
#define AQUI __FILE__, __LINE__

// Step results.
const int PASO_ABORTA = 0;
const int PASO_CAMBIO = 1;
const int PASO_NADA = 2;

// One run of one table step.  The step names its version keys; the frame
// answers whether there is work, opens and closes the transactions and turns
// every fault into the logged abort.  Whatever the step opened is rolled
// back when the frame is left without confirmar().
class PasoSincronizacion {
public:
    PasoSincronizacion(sincronizacionDatos& datos, listaVersiones& lista, std::initializer_list<const std::string*> claves);
    ~PasoSincronizacion();
    PasoSincronizacion(const PasoSincronizacion&) = delete;
    PasoSincronizacion& operator=(const PasoSincronizacion&) = delete;

    // True when every key of the step is synchronised: the step has nothing
    // to do and returns without a line or an access.
    bool sincronizado() const;
    // True when the first key was never synchronised (or was invalidated):
    // the step sends every row rather than the pending ones.
    bool completo() const;
    // todas or pendientes, after completo().
    const std::string& filtro(const std::string& todas, const std::string& pendientes) const {
        return completo() ? todas : pendientes;
    }
    // The synchronised version of the first key.
    int version() const;

    // The banner line, whole, as LOG_INFO under the information bit.
    static void banner(const char* texto);
    // The closing line as LOG_NOTICE under the information bit.
    static void cierre(const char* formato, ...) __attribute__((format(printf, 1, 2)));

    // The module's client on that database, or null (logged as a remote fault
    // at lugar) when the module has no client.
    XmlrpcClient* modulo(const char* baseDatos, int lugar, const char* fichero, int linea);
    // The controller's configuration database, or null (logged) without one.
    vornaldb::CDB* controlador(int lugar, const char* fichero, int linea);

    // Transactions: on the module (last database named), the controller, or
    // both.  False when a begin failed: logged at lugar, the other side
    // rolled back.
    bool empezar(bool enModulo, bool enControlador, const char* fichero, int linea, int lugar = 3);
    // The module's transaction committed, then the controller's.  A failed
    // module commit rolls the controller back; a failed controller commit
    // leaves the keys unmarked so the next pass writes the rows again.
    // False on either failure (logged).
    bool confirmar(const char* fichero, int linea);
    // The keys marked synchronised.
    void marcar();

    // True when the last call on bd failed: the fault line of bd's family
    // ("(lugar)" left out for lugar 0), every open transaction rolled back
    // (none on a module that stopped answering) and the step over.
    bool fallo(vornaldb::CDB* bd, int lugar, const char* fichero, int linea);
    // The same, unconditionally; always PASO_ABORTA.
    int abortar(vornaldb::CDB* bd, int lugar, const char* fichero, int linea);
    // abortar with the fault line of the other family than bd's (a few
    // places report a module fault as a database one).
    int abortarComo(bool remoto, vornaldb::CDB* bd, int lugar, const char* fichero, int linea);

    // True when that fault code says the module did not answer at all (time-out
    // or transport): nothing more is sent to it.
    static bool sinRespuesta(int codigo) { return sincronizacionDatos::sinRespuesta(codigo); }

    // The fault line of one family: the module's ("REMOTE module") or the
    // controller's ("database"), "(lugar)" left out for lugar 0.
    static void logFallo(bool remoto, int lugar, int codigo, const char* fichero, int linea);

private:
    void deshacer();

    sincronizacionDatos& datos_;
    listaVersiones& lista_;
    std::vector<const std::string*> claves_;
    XmlrpcClient* cliente_ = nullptr;
    bool moduloAbierto_ = false;
    bool controladorAbierto_ = false;
    bool moduloMudo_ = false;
};

}  // namespace vornal

#endif
