// What a module learns or changes by itself brought back into the global
// tables (input TSID and ONID, terrestrial tracking, PAT/CAT versions,
// outputs put out of use), and the interface settings edited on the web
// written to the module.
#include <string>

#include <zvkdb/Tables.h>

#include "model/globales.h"
#include "registry/modulo.h"
#include "registry/sincronizacionDatos.h"
#include "sync_filas.h"
#include "sync_paso.h"

namespace vornal {

using filas::copiar;
using filas::Lista;
using filas::numero;
using filas::poner;

namespace {

// An update that matched no global row: the module holds a row the global
// tables lack, so its data is taken over on the next pass.
void pedirImportacion(tModulo* modulo, vornaldb::CDB* config) {
    // Reads the change count left by the update just issued, so each caller calls it right after
    // one update; a single unmatched row among many is enough to set mode 1, and nothing here sets
    // it back.
    if (filas::cambiadas(config) == 0 && modulo != nullptr) modulo->modoSincronizacion = 1;
}

}  // namespace

// Brings the module's TSID and ONID per input, and the terrestrial tracking values per COFDM
// tuner, into existing global rows matched by this MAC and the module's key; no global row is
// inserted, only an import asked for. Both module tables are read before the controller
// transaction opens. Returns PASO_NADA when the version is already synchronized.
int sincronizacionDatos::actualizaTSIDONIDEntradasGlobal() {
    PasoSincronizacion paso(*this, versionesConfDB, {&VERSION_ENTRADAS});
    if (paso.sincronizado()) return PASO_NADA;
    PasoSincronizacion::banner("******* Entradas, TSID y ONID           --->>>   Entradas  Global     *******");

    XmlrpcClient* remoto = paso.modulo("ConfDB", 4, AQUI);
    if (remoto == nullptr) return PASO_ABORTA;
    Lista<vornaldb::tEntradas> entradas{vornaldb::tEntradas::selectAll(remoto)};
    // A null list or a client fault aborts through paso.abortar with code 4, before anything is
    // written.
    if (entradas.v == nullptr || remoto->fault) return paso.abortar(remoto, 4, AQUI);
    Lista<vornaldb::tNimCOFDM> terrestres{vornaldb::tNimCOFDM::select(remoto, "", "*")};
    if (terrestres.v == nullptr || remoto->fault) return paso.abortar(remoto, 4, AQUI);

    if (!paso.empezar(false, true, AQUI)) return PASO_ABORTA;
    vornaldb::CDB* config = bdConfigGlobal.get();
    // Quoted once and reused in every WHERE of this step, the temp-table delete included.
    const std::string macSQL = vornaldb::sqlQuote(mac);
    for (const vornaldb::tEntradas* entrada : *entradas.v) {
        vornaldb::tEntradasGlobal fila;
        copiar(fila.TSID, entrada->TSID);
        copiar(fila.ONID, entrada->ONID);
        // For an input with idEntrada 7 this touches only the global row with this module's MAC
        // and fk_idEntrada = 7; only TSID and ONID are set in fila.
        fila.updateWhere(config,
                         "WHERE MAC = " + macSQL + " AND fk_idEntrada = " + std::to_string(numero(entrada->idEntrada)));
        if (paso.fallo(config, 4, AQUI)) return PASO_ABORTA;
        pedirImportacion(modulo, config);
    }
    for (const vornaldb::tNimCOFDM* nim : *terrestres.v) {
        vornaldb::tNimCOFDMGlobal fila;
        copiar(fila.Frequency, nim->Frequency);
        copiar(fila.TSID_Tracking, nim->TSID_Tracking);
        copiar(fila.ONID_Tracking, nim->ONID_Tracking);
        fila.updateWhere(config,
                         "WHERE MAC = " + macSQL + " AND fk_idNimCOFDM = " + std::to_string(numero(nim->idNimCOFDM)));
        if (paso.fallo(config, 4, AQUI)) return PASO_ABORTA;
        pedirImportacion(modulo, config);
    }
    // The commit comes before the temp-table work but marcar comes after it, so a failure below
    // leaves the new TSID and ONID committed while the version stays unmarked and the step runs
    // again.
    if (!paso.confirmar(AQUI)) return PASO_ABORTA;

    // The module's input services are taken again, whole, later in the pass.
    versionesSIDB.invalidarVersion(VERSION_SERVICIOS_ENTRADA);
    vornaldb::CDB* temp = bdTempGlobal.get();
    if (temp == nullptr) {
        PasoSincronizacion::logFallo(false, 4, 0, AQUI);
        return PASO_ABORTA;
    }
    // Removes every input service of this module from the temp database; on a fault the temp
    // client is rolled back here and the failure is logged with its own fault code.
    vornaldb::tServiciosEntradaGlobal::deleteWhere(temp, "WHERE MAC = " + macSQL);
    if (temp->fault) {
        PasoSincronizacion::logFallo(false, 4, temp->faultCode, AQUI);
        temp->Rollback();
        return PASO_ABORTA;
    }

    paso.marcar();
    // All three counts are logged as 0; the loops keep no counters.
    logMascara(MASCARA_INFO, LOG_INFO,
               "------- Entradas    TSID ONID       --->>>   Entradas  Global         -------, version : %d, "
               "actualizaciones : %d, inserciones : %d, borrados : %d",
               paso.version(), 0, 0, 0);
    return PASO_CAMBIO;
}

// Copies each logical output's PAT and CAT versions into the global row with this MAC and
// fk_idSalidasLogicas; no other column is set in fila.
int sincronizacionDatos::actualizaVersionesSalidasLogicasGlobal() {
    PasoSincronizacion paso(*this, versionesConfDB, {&VERSION_TABLAS_SALIDA});
    if (paso.sincronizado()) return PASO_NADA;
    logMascara(MASCARA_INFO, LOG_INFO,
               "******* salidasLogicas versiones tablas --->>>   Salidas logicas global versiones tablas     *******");

    XmlrpcClient* remoto = paso.modulo("ConfDB", 4, AQUI);
    if (remoto == nullptr) return PASO_ABORTA;
    Lista<vornaldb::tSalidasLogicas> salidas{vornaldb::tSalidasLogicas::selectAll(remoto)};
    if (salidas.v == nullptr || remoto->fault) return paso.abortar(remoto, 4, AQUI);

    if (!paso.empezar(false, true, AQUI)) return PASO_ABORTA;
    vornaldb::CDB* config = bdConfigGlobal.get();
    int actualizaciones = 0;
    for (const vornaldb::tSalidasLogicas* salida : *salidas.v) {
        vornaldb::tSalidasLogicasGlobal fila;
        copiar(fila.PAT_version, salida->PAT_version);
        copiar(fila.CAT_version, salida->CAT_version);
        fila.updateWhere(config, "WHERE MAC = " + vornaldb::sqlQuote(mac) + " AND fk_idSalidasLogicas = " +
                                     std::to_string(numero(salida->idSalidasLogicas)));
        if (paso.fallo(config, 4, AQUI)) return PASO_ABORTA;
        pedirImportacion(modulo, config);
        // Counts every update issued, including one that matched no global row and only asked for
        // an import.
        ++actualizaciones;
    }
    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    logMascara(MASCARA_INFO, LOG_INFO,
               "------- salidasLogicas versiones tablas --->>>   Salidas logicas global versiones tablas   -------, "
               "version : %d, actualizaciones : %d",
               paso.version(), actualizaciones);
    return PASO_CAMBIO;
}

// For each logical output the global row is read back, and Activo is copied only when it differs
// and Estado is not 1; an output with no global row is skipped without asking for an import.
int sincronizacionDatos::actualizaSalidasActivoGlobal() {
    PasoSincronizacion paso(*this, versionesConfDB, {&VERSION_TABLAS_SALIDA_ACTIVO});
    if (paso.sincronizado()) return PASO_NADA;
    logMascara(MASCARA_INFO, LOG_INFO,
               "******* salidasLogicas ACTIVO tablas --->>>   Salidas logicas global ACTIVO tablas     *******");

    XmlrpcClient* remoto = paso.modulo("ConfDB", 4, AQUI);
    if (remoto == nullptr) return PASO_ABORTA;
    Lista<vornaldb::tSalidasLogicas> salidas{vornaldb::tSalidasLogicas::selectAll(remoto)};
    if (salidas.v == nullptr || remoto->fault) return paso.abortar(remoto, 4, AQUI);

    if (!paso.empezar(false, true, AQUI)) return PASO_ABORTA;
    vornaldb::CDB* config = bdConfigGlobal.get();
    int actualizaciones = 0;
    for (const vornaldb::tSalidasLogicas* salida : *salidas.v) {
        Lista<vornaldb::tSalidasLogicasGlobal> globales{vornaldb::tSalidasLogicasGlobal::select(
            config, " WHERE MAC LIKE " + vornaldb::sqlQuote(mac) +
                        " AND fk_idSalidasLogicas =" + std::to_string(numero(salida->idSalidasLogicas)),
            "*")};
        // A failed read here is reported with code 3 on the controller client, unlike the step's
        // other failures, which use 4.
        if (globales.v == nullptr || config->fault) return paso.abortar(config, 3, AQUI);
        const vornaldb::tSalidasLogicasGlobal* global = globales.primera();
        if (global == nullptr) continue;
        // A change still to be written to the module keeps the global value.
        if (numero(global->Activo) == numero(salida->Activo) || numero(global->Estado) == 1) continue;

        if (modulo != nullptr) modulo->pedirCheckFPGASOC();
        const std::string hijas = "WHERE fk_idSalidasLogicasGlobal = " + std::to_string(numero(global->idSalidasLogicasGlobal));
        // With module Activo 100 the output's child rows, found by the global key in hijas, are
        // switched off first: an RF emitter row when tipoSalida is 1, otherwise an IP output row.
        if (numero(salida->Activo) == 100) {
            if (numero(global->tipoSalida) == 1) {
                vornaldb::tRFEmitGlobal rf;
                poner(rf.Modo_Salida_Modulacion, 0);
                rf.updateWhere(config, hijas);
            } else {
                vornaldb::tIPOutGlobal ip;
                poner(ip.Activo, 0);
                ip.updateWhere(config, hijas);
            }
            if (paso.fallo(config, 4, AQUI)) return PASO_ABORTA;
        }
        vornaldb::tSalidasLogicasGlobal fila;
        // The update is keyed by the global row's own id, and only Activo is set.
        vornaldb::setIntText(fila.idSalidasLogicasGlobal, static_cast<int>(numero(global->idSalidasLogicasGlobal)));
        copiar(fila.Activo, salida->Activo);
        fila.update(config);
        if (paso.fallo(config, 4, AQUI)) return PASO_ABORTA;
        pedirImportacion(modulo, config);
        ++actualizaciones;
    }
    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    logMascara(MASCARA_INFO, LOG_INFO,
               "------- salidasLogicas ACTIVO tablas --->>>   Salidas logicas global ACTIVO tablas   -------, "
               "version : %d, actualizaciones : %d",
               paso.version(), actualizaciones);
    return PASO_CAMBIO;
}

// Writes this module's network interface settings from the global table to the module, the
// opposite direction to the other steps here. Unlike them it returns PASO_CAMBIO when already
// synchronized. A global row is marked done only after the module reports a change for it.
int sincronizacionDatos::actualizaNetworkConfiguration() {
    PasoSincronizacion paso(*this, versionesConfDB, {&VERSION_NETWORK_CONFIGURATION_GLOBAL});
    if (paso.sincronizado()) return PASO_CAMBIO;
    PasoSincronizacion::banner("******* networkConfiguration global--->>> networkConfiguration *******");

    vornaldb::CDB* config = paso.controlador(3, AQUI);
    if (config == nullptr) return PASO_ABORTA;
    const std::string todas = "WHERE MAC = " + vornaldb::sqlQuote(mac);
    const std::string pendientes = todas + " AND Estado = 1";
    // paso.filtro picks between all of this module's rows and only those with Estado = 1.
    Lista<vornaldb::tNetworkConfigurationGlobal> globales{
        vornaldb::tNetworkConfigurationGlobal::select(config, paso.filtro(todas, pendientes), "*")};
    if (globales.v == nullptr || config->fault) return paso.abortar(config, 3, AQUI);

    XmlrpcClient* remoto = paso.modulo("ConfDB", 0, AQUI);
    if (remoto == nullptr) return PASO_ABORTA;
    if (!paso.empezar(true, true, AQUI)) return PASO_ABORTA;
    int actualizaciones = 0;
    for (const vornaldb::tNetworkConfigurationGlobal* global : *globales.v) {
        vornaldb::tNetworkConfiguration fila;
        copiar(fila.Interfaz, global->Interfaz);
        copiar(fila.DefaultInterfaz, global->DefaultInterfaz);
        copiar(fila.ConfigureNET, global->ConfigureNET);
        copiar(fila.UseDHCPIP, global->UseDHCPIP);
        copiar(fila.IP, global->IP);
        copiar(fila.Netmask, global->Netmask);
        copiar(fila.Gateway, global->Gateway);
        copiar(fila.PrimaryDNS, global->PrimaryDNS);
        copiar(fila.SecondaryDNS, global->SecondaryDNS);
        copiar(fila.SIMNumber, global->SIMNumber);
        poner(fila.EstadoPendienteWR, 1);
        // Matched by interface name alone, quoted as text.
        fila.updateWhere(remoto, "WHERE Interfaz = " + vornaldb::sqlQuote(global->Interfaz.toString()));
        if (paso.fallo(remoto, 0, AQUI)) return PASO_ABORTA;
        int cambiadas = 0;
        // The module's change count for that update, asked for with ESPERA_CAMBIOS_MS as its wait;
        // zero means no interface of that name was changed.
        remoto->xmlrpc_changes(cambiadas, ESPERA_CAMBIOS_MS);
        if (paso.fallo(remoto, 0, AQUI)) return PASO_ABORTA;
        if (cambiadas == 0) {
            // Nothing of that name on the module: the row keeps waiting.
            logMascara(MASCARA_INFO, LOG_WARNING, "networkConfiguration: module %s has no interface %s", mac.c_str(),
                       global->Interfaz.toString().c_str());
            continue;
        }
        // Only interfaces the module changed are counted, and only they get Estado 0 below, which
        // keeps them out of the Estado = 1 filter afterwards.
        ++actualizaciones;

        vornaldb::tNetworkConfigurationGlobal marca;
        vornaldb::setIntText(marca.idNetworkConfigurationGlobal,
                             static_cast<int>(numero(global->idNetworkConfigurationGlobal)));
        poner(marca.Estado, 0);
        marca.update(config);
        if (paso.fallo(config, 0, AQUI)) return PASO_ABORTA;
    }
    // confirmar runs even when no interface matched, and marcar then marks the version although
    // rows may still have Estado 1.
    if (!paso.confirmar(AQUI)) return PASO_ABORTA;
    paso.marcar();
    PasoSincronizacion::cierre(
        "------- networkConfiguration Global --->>>   networkConfiguration -------, version : %d, actualizaciones : %d, "
        "inserciones : %d",
        paso.version(), actualizaciones, 0);
    return PASO_CAMBIO;
}

}  // namespace vornal
