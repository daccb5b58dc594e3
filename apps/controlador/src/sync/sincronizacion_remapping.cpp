// The PID and service remapping tables between the controller's per-module
// copies and the module's own tables, both ways, the controller's winning.
#include <string>

#include <zvkdb/Tables.h>

#include "model/globales.h"
#include "registry/sincronizacionDatos.h"
#include "sync_filas.h"
#include "sync_paso.h"

namespace vornal {

namespace {

// What tells the PID family from the service family.
struct RemapPIDs {
    using Global = vornaldb::tRemappingPIDsGlobal;
    using Modulo = vornaldb::tRemappingPIDs;
    static const std::string& claveGlobal() { return VERSION_REMAPPING_PIDS_GLOBAL; }
    static const std::string& claveModulo() { return VERSION_RPIDS; }
    static constexpr const char* TABLA = "RemappingPIDs";
    static constexpr const char* TABLA_GLOBAL = "RemappingPIDsGlobal";
    static constexpr const char* BANNER_IDA = "******* REMAPPING_PIDS   <<<---  REMAPPING_PIDS_GLOBAL *******";
    static constexpr const char* CIERRE_IDA =
        "------- REMAPPING_PIDS <<<---   REMAPPING_PIDS_GLOBAL -------, version : %d, inserciones : %i";
    static constexpr const char* BANNER_VUELTA = "******* REMAPPING_PIDS_GLOBAL <<<---  REMAPPING_PIDS *******";
    static constexpr const char* CIERRE_VUELTA =
        "------- REMAPPING_PIDS_GLOBAL   <<<---   REMAPPING_PIDS -------, version : %d, inserciones : %i";
    static void copiar(Modulo& m, const Global& g) {
        filas::copiar(m.input_pid, g.input_pid);
        filas::copiar(m.output_pid, g.output_pid);
        filas::copiar(m.origen, g.origen);
        filas::copiar(m.fk_idRemappingPIDsGlobal, g.idRemappingPIDsGlobal);
    }
    static void copiar(Global& g, const Modulo& m) {
        filas::copiar(g.input_pid, m.input_pid);
        filas::copiar(g.output_pid, m.output_pid);
        filas::copiar(g.origen, m.origen);
    }
    static vornaldb::tSqlite2parent& clave(Modulo& m) { return m.idRemappingPIDs; }
    static vornaldb::tSqlite2parent& enlace(Modulo& m) { return m.fk_idRemappingPIDsGlobal; }
};

struct RemapServicios {
    using Global = vornaldb::tRemappingServiciosGlobal;
    using Modulo = vornaldb::tRemappingServicios;
    static const std::string& claveGlobal() { return VERSION_REMAPPING_SERVICIOS_GLOBAL; }
    static const std::string& claveModulo() { return VERSION_RSIDS; }
    static constexpr const char* TABLA = "RemappingServicios";
    static constexpr const char* TABLA_GLOBAL = "RemappingServiciosGlobal";
    static constexpr const char* BANNER_IDA =
        "******* REMAPPING_SERVICIOS   <<<---  REMAPPING_SERVICIOS_GLOBAL *******";
    static constexpr const char* CIERRE_IDA =
        "------- REMAPPING_SERVICIOS <<<---   REMAPPING_SERVICIOS_GLOBAL -------, version : %d, inserciones : %i";
    static constexpr const char* BANNER_VUELTA =
        "******* REMAPPING_SERVICIOS_GLOBAL <<<---  REMAPPING_SERVICIOS *******";
    static constexpr const char* CIERRE_VUELTA =
        "------- REMAPPING_SERVICIOS_GLOBAL   <<<---   REMAPPING_SERVICIOS -------, version : %d, inserciones : %i";
    static void copiar(Modulo& m, const Global& g) {
        filas::copiar(m.input_sid, g.input_sid);
        filas::copiar(m.output_sid, g.output_sid);
        filas::copiar(m.origen, g.origen);
        filas::copiar(m.fk_idRemappingServiciosGlobal, g.idRemappingServiciosGlobal);
    }
    static void copiar(Global& g, const Modulo& m) {
        filas::copiar(g.input_sid, m.input_sid);
        filas::copiar(g.output_sid, m.output_sid);
        filas::copiar(g.origen, m.origen);
    }
    static vornaldb::tSqlite2parent& clave(Modulo& m) { return m.idRemappingServicios; }
    static vornaldb::tSqlite2parent& enlace(Modulo& m) { return m.fk_idRemappingServiciosGlobal; }
};

// The module's remapping rows of one family read from the controller; false
// (logged, the frame's transactions rolled back) on a fault, a read refused
// for its size included, so nothing is deleted on it.
template <typename F>
bool leerGlobales(PasoSincronizacion& paso, vornaldb::CDB* config, const std::string& mac,
                  filas::Lista<typename F::Global>& filas) {
    filas.v = F::Global::select(config, "WHERE MAC = " + vornaldb::sqlQuote(mac), "*");
    if (filas.leida() && !config->fault) return true;
    paso.abortar(config, 3, AQUI);
    return false;
}

// One controller-to-module copy inside the open module transaction: the
// module's table emptied and filled with the global rows.  False when the
// step aborted.
template <typename F>
bool copiarAlModulo(PasoSincronizacion& paso, XmlrpcClient* remoto, const filas::Lista<typename F::Global>& globales,
                    int& inserciones) {
    int lastRowId = 0;
    remoto->execQuery(std::string("DELETE FROM ") + F::TABLA + " WHERE 1", lastRowId, F::TABLA,
                      vornaldb::ROW_TIMEOUT_MS);
    if (paso.fallo(remoto, 3, AQUI)) return false;
    inserciones = 0;
    for (const typename F::Global* g : globales) {
        typename F::Modulo fila;
        F::copiar(fila, *g);
        filas::poner(fila.EstadoPendienteWR, 1);
        fila.insert(remoto);
        if (paso.fallo(remoto, 3, AQUI)) return false;
        ++inserciones;
    }
    return true;
}

// One module-to-controller copy, in its own transactions on both sides: the
// module's rows replace its rows of the global table, and each module row
// is pointed at its new global key.
template <typename F>
int copiarAlControlador(sincronizacionDatos& datos) {
    PasoSincronizacion paso(datos, datos.versionesConfDB, {&F::claveModulo()});
    if (paso.sincronizado()) return PASO_CAMBIO;
    PasoSincronizacion::banner(F::BANNER_VUELTA);

    XmlrpcClient* remoto = paso.modulo("ConfDB", 6, AQUI);
    if (remoto == nullptr) return PASO_ABORTA;
    filas::Lista<typename F::Modulo> locales{F::Modulo::select(remoto, "", "*")};
    if (!locales.leida() || remoto->fault) return paso.abortar(remoto, 6, AQUI);

    vornaldb::CDB* config = paso.controlador(0, AQUI);
    if (config == nullptr || !paso.empezar(true, true, AQUI, 0)) return PASO_ABORTA;
    int lastRowId = 0;
    config->execQuery(std::string("DELETE FROM ") + F::TABLA_GLOBAL + " WHERE MAC = " + vornaldb::sqlQuote(datos.mac),
                      lastRowId, F::TABLA_GLOBAL, vornaldb::ROW_TIMEOUT_MS);
    if (paso.fallo(config, 0, AQUI)) return PASO_ABORTA;
    int inserciones = 0;
    for (typename F::Modulo* m : locales) {
        typename F::Global fila;
        vornaldb::setText(fila.MAC, datos.mac.c_str());
        F::copiar(fila, *m);
        filas::poner(fila.Estado, 0);
        const int clave = fila.insert(config);
        if (paso.fallo(config, 0, AQUI)) return PASO_ABORTA;
        ++inserciones;

        typename F::Modulo enlace;
        filas::clave(F::clave(enlace), F::clave(*m));
        filas::poner(F::enlace(enlace), clave);
        enlace.update(remoto);
        // Reported in the database family, with the module's code.
        if (remoto->fault) return paso.abortarComo(false, remoto, 0, AQUI);
    }

    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    PasoSincronizacion::cierre(F::CIERRE_VUELTA, paso.version(), inserciones);
    return PASO_CAMBIO;
}

}  // namespace

// Both controller-to-module copies in one module transaction.  Their keys
// and "Remapping" are marked once it committed, so a failed service copy
// sends the PID copy again with it on the next pass.
int sincronizacionDatos::actualizaRemapping() {
    PasoSincronizacion paso(*this, versionesConfDB,
                            {&VERSION_REMAPPING_PIDS_GLOBAL, &VERSION_REMAPPING_SERVICIOS_GLOBAL});
    if (paso.sincronizado()) return PASO_CAMBIO;
    const bool pids = !versionesConfDB.isSincronizada(RemapPIDs::claveGlobal());
    const bool servicios = !versionesConfDB.isSincronizada(RemapServicios::claveGlobal());

    vornaldb::CDB* config = paso.controlador(3, AQUI);
    if (config == nullptr) return PASO_ABORTA;
    XmlrpcClient* remoto = paso.modulo("ConfDB", 3, AQUI);
    if (remoto == nullptr || !paso.empezar(true, false, AQUI)) return PASO_ABORTA;

    int insercionesPIDs = 0;
    if (pids) {
        PasoSincronizacion::banner(RemapPIDs::BANNER_IDA);
        filas::Lista<RemapPIDs::Global> globales;
        if (!leerGlobales<RemapPIDs>(paso, config, mac, globales) ||
            !copiarAlModulo<RemapPIDs>(paso, remoto, globales, insercionesPIDs))
            return PASO_ABORTA;
    }
    int insercionesServicios = 0;
    if (servicios) {
        PasoSincronizacion::banner(RemapServicios::BANNER_IDA);
        filas::Lista<RemapServicios::Global> globales;
        if (!leerGlobales<RemapServicios>(paso, config, mac, globales) ||
            !copiarAlModulo<RemapServicios>(paso, remoto, globales, insercionesServicios))
            return PASO_ABORTA;
    }

    // The module learns that its remapping was rewritten: "Remapping" one
    // above the value read at the start of this pass.  Not checked: a module
    // without that row still takes the tables.
    const auto remapping = versionesConfDB.find(VERSION_REMAPPING);
    const int leida = remapping != versionesConfDB.end() ? remapping->second->leida : 0;
    vornaldb::tVersiones version;
    filas::poner(version.Version, leida + 1);
    version.updateWhere(remoto, "WHERE Nombre = " + vornaldb::sqlQuote(VERSION_REMAPPING));

    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    versionesConfDB.marcarSincronizada(VERSION_REMAPPING);
    if (pids)
        PasoSincronizacion::cierre(RemapPIDs::CIERRE_IDA, versionesConfDB.getVersion(RemapPIDs::claveGlobal()),
                                   insercionesPIDs);
    if (servicios)
        PasoSincronizacion::cierre(RemapServicios::CIERRE_IDA,
                                   versionesConfDB.getVersion(RemapServicios::claveGlobal()), insercionesServicios);
    return PASO_CAMBIO;
}

int sincronizacionDatos::actualizaRemappingPIDsGlobal() { return copiarAlControlador<RemapPIDs>(*this); }

int sincronizacionDatos::actualizaRemappingServiciosGlobal() { return copiarAlControlador<RemapServicios>(*this); }

}  // namespace vornal
