// The per-module synchronisation state: version entries, VersionesModulos
// rows, version reads, change detection and the link state row.
#include "sincronizacionDatos.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "loteModulo.h"
#include "model/globales.h"
#include "modulo.h"

namespace vornal {

// Version keys shared by the version lists and the Nombre column of VersionesModulos rows.
const std::string VERSION_ENTRADAS{"Entradas"};
const std::string VERSION_INPUT_SCAN{"InputScan"};
const std::string VERSION_PMT_DATA{"PMTdata"};
const std::string VERSION_TABLAS_SALIDA{"TablasSalida"};
const std::string VERSION_TABLAS_SALIDA_ACTIVO{"TablasSalidaActivo"};
const std::string VERSION_REMAPPING{"Remapping"};
const std::string VERSION_RPIDS{"rPIDs"};
const std::string VERSION_RSIDS{"rSIDs"};
const std::string VERSION_REDES_CABECERA{"RedesCabecera"};
const std::string VERSION_SCRAMBLING_GLOBAL{"ScramblingGlobal"};
const std::string VERSION_SCRAMBLING_KEYS_GLOBAL{"ScramblingKeysGlobal"};
const std::string VERSION_DISEQC{"DISEqC"};
const std::string VERSION_LNBLIST_GLOBAL{"LNBlistGlobal"};
const std::string VERSION_PAIS_CABECERA{"PaisCabecera"};
const std::string VERSION_AUDIO_LANGUAGE_LIST_GLOBAL{"AudioLanguageListGlobal"};
const std::string VERSION_REDES_MODULOS{"RedesModulos"};
const std::string VERSION_SERVICIOS_SALIDA_GLOBAL{"ServiciosSalidaGlobal"};
const std::string VERSION_PIDS_SALIDA_GLOBAL{"PIDsSalidaGlobal"};
const std::string VERSION_SALIDAS_LOGICAS_GLOBAL{"SalidasLogicasGlobal"};
const std::string VERSION_RF_OUT_GLOBAL{"rfemit_global"};
const std::string VERSION_IP_OUT_GLOBAL{"IPOutGlobal"};
const std::string VERSION_ENTRADAS_GLOBAL{"EntradasGlobal"};
const std::string VERSION_NIM_GLOBAL{"NimGlobal"};
const std::string VERSION_NIM_COFDM_GLOBAL{"NimCOFDMGlobal"};
const std::string VERSION_NIM_QAM_GLOBAL{"NimQAMGlobal"};
const std::string VERSION_IPTV_OTT_GLOBAL{"IptvOttGlobal"};
const std::string VERSION_REMAPPING_PIDS_GLOBAL{"RemappingPIDsGlobal"};
const std::string VERSION_REMAPPING_SERVICIOS_GLOBAL{"RemappingServiciosGlobal"};
const std::string VERSION_NETWORK_CONFIGURATION_GLOBAL{"networkConfigurationGlobal"};
const std::string VERSION_SERVICIOS_ENTRADA{"ServiciosEntrada"};
const std::string VERSION_BITRATE_BANDERA{"BitrateBandera"};

namespace {

// The keys of versionesConfDB in the order their entries are made.
const std::string* const CLAVES_CONFDB[] = {
    &VERSION_ENTRADAS, &VERSION_INPUT_SCAN, &VERSION_PMT_DATA, &VERSION_TABLAS_SALIDA,
    &VERSION_TABLAS_SALIDA_ACTIVO, &VERSION_REMAPPING, &VERSION_RPIDS, &VERSION_RSIDS,
    &VERSION_REDES_CABECERA, &VERSION_SCRAMBLING_GLOBAL, &VERSION_SCRAMBLING_KEYS_GLOBAL, &VERSION_DISEQC,
    &VERSION_LNBLIST_GLOBAL, &VERSION_PAIS_CABECERA, &VERSION_AUDIO_LANGUAGE_LIST_GLOBAL, &VERSION_REDES_MODULOS,
    &VERSION_SERVICIOS_SALIDA_GLOBAL, &VERSION_PIDS_SALIDA_GLOBAL, &VERSION_SALIDAS_LOGICAS_GLOBAL,
    &VERSION_RF_OUT_GLOBAL, &VERSION_IP_OUT_GLOBAL, &VERSION_ENTRADAS_GLOBAL, &VERSION_NIM_GLOBAL,
    &VERSION_NIM_COFDM_GLOBAL, &VERSION_NIM_QAM_GLOBAL, &VERSION_IPTV_OTT_GLOBAL, &VERSION_REMAPPING_PIDS_GLOBAL,
    &VERSION_REMAPPING_SERVICIOS_GLOBAL, &VERSION_NETWORK_CONFIGURATION_GLOBAL,
};

// The per-module keys, in the order their VersionesModulos rows are made.
const std::string* const CLAVES_MODULO[] = {
    &VERSION_REDES_MODULOS, &VERSION_ENTRADAS_GLOBAL, &VERSION_NIM_GLOBAL, &VERSION_NIM_COFDM_GLOBAL,
    &VERSION_NIM_QAM_GLOBAL, &VERSION_IPTV_OTT_GLOBAL, &VERSION_SERVICIOS_SALIDA_GLOBAL,
    &VERSION_PIDS_SALIDA_GLOBAL, &VERSION_RF_OUT_GLOBAL, &VERSION_IP_OUT_GLOBAL,
    &VERSION_SALIDAS_LOGICAS_GLOBAL, &VERSION_REMAPPING_PIDS_GLOBAL, &VERSION_REMAPPING_SERVICIOS_GLOBAL,
    &VERSION_NETWORK_CONFIGURATION_GLOBAL,
};

// Adds an empty version only for a new key, so repeated calls keep the state already loaded.
void anadir(listaVersiones& lista, const std::string& clave) {
    if (lista.find(clave) == lista.end()) lista.emplace(clave, std::make_unique<version>());
}

}  // namespace

sincronizacionDatos::sincronizacionDatos(const std::string& mac_) : mac(mac_) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "constructor sincronizacionDatos con MAC %s", mac.c_str());
}

sincronizacionDatos::~sincronizacionDatos() = default;

// The MAC enters the condition quoted, so a MAC holding a quote names only
// its own rows.
std::string sincronizacionDatos::condicionMAC() const { return "WHERE MAC = " + vornaldb::sqlQuote(mac); }

// Fills versionesConfDB with the CLAVES_CONFDB keys and versionesSIDB with two keys, then rebuilds
// this MAC's rows. versionesTempDB gets no entries here.
void sincronizacionDatos::inicializarVersiones() {
    for (const std::string* clave : CLAVES_CONFDB) anadir(versionesConfDB, *clave);
    anadir(versionesSIDB, VERSION_SERVICIOS_ENTRADA);
    anadir(versionesSIDB, VERSION_BITRATE_BANDERA);
    crearVersionesModulos();
}

// Deletes this MAC's rows from the temp and config databases, then inserts the 14 CLAVES_MODULO
// rows at version "0" into config only. A null database stops the whole step; if config is null,
// the temp rows are already gone. The first failure rolls back and stops.
void sincronizacionDatos::crearVersionesModulos() {
    const std::string condicion = condicionMAC();
    for (vornaldb::CDB* bd : {bdTempGlobal.get(), bdConfigGlobal.get()}) {
        if (bd == nullptr) return;
        vornaldb::tVersionesModulos::deleteWhere(bd, condicion);
        if (bd->fault) {
            logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (2). Code error : %d in file %s, line %d",
                       bd->faultCode, __FILE__, __LINE__);
            bd->Rollback();
            return;
        }
    }
    vornaldb::CDB* bd = bdConfigGlobal.get();
    for (const std::string* clave : CLAVES_MODULO) {
        vornaldb::tVersionesModulos fila;
        vornaldb::setText(fila.Nombre, clave->c_str());
        vornaldb::setText(fila.MAC, mac.c_str());
        vornaldb::setText(fila.Version, "0");
        fila.insert(bd);
        if (bd->fault) {
            logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (2). Code error : %d in file %s, line %d",
                       bd->faultCode, __FILE__, __LINE__);
            bd->Rollback();
            return;
        }
    }
}

// Returns true when nothing is pending or there is no client. Only a fault classed as no answer
// keeps the pending name for a later retry; any other outcome clears it.
bool sincronizacionDatos::deshacerTransaccionSinCerrar() {
    if (transaccionSinCerrar.empty() || cliente == nullptr) return true;
    cliente->dbName = transaccionSinCerrar;
    cliente->Rollback();
    // Any answer will do ("no transaction" included): the agent's connection
    // is free again.
    if (cliente->fault && sinRespuesta(cliente->faultCode)) return false;
    logMascara(MASCARA_INFO, LOG_INFO, "Transaccion pendiente en %s del modulo %s deshecha", transaccionSinCerrar.c_str(),
               mac.c_str());
    transaccionSinCerrar.clear();
    return true;
}

// First clears the module's pending transaction. It then reads the module's three Versiones tables
// in one batch, then the local config Versiones, then this MAC's rows in temp and config. The
// first failure returns 0 and leaves the lists already loaded as they are.
int sincronizacionDatos::leerVersiones() {
    if (!deshacerTransaccionSinCerrar()) {
        // cliente is non-null here, because a false result is only possible after the rollback was
        // tried on it.
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing REMOTE module (2). Code error : %d in file %s, line %d\n",
                   cliente->faultCode, __FILE__, __LINE__);
        return 0;
    }
    // The module's three databases: TempDB (dropped), SIDB, ConfDB, read in
    // one round trip.
    struct Remota {
        const char* nombre;
        listaVersiones* lista;
    };
    // The second loop takes the answers in this same order.
    const Remota remotas[] = {{"TempDB", &versionesTempDB}, {"SIDB", &versionesSIDB}, {"ConfDB", &versionesConfDB}};
    std::unique_ptr<LoteModulo> lote;
    if (cliente != nullptr) {
        lote = std::make_unique<LoteModulo>(*cliente);
        for (const Remota& r : remotas) {
            lote->base(r.nombre);
            // This pass only queues the three selects; its return values are discarded. After
            // enviar and responder, the second pass calls selectAll again in the same order to
            // take the rows.
            vornaldb::tVersiones::freeVector(vornaldb::tVersiones::selectAll(lote.get()));
        }
        lote->enviar();
        lote->responder();
        // The batch switched databases, so the client is set back to ConfDB.
        cliente->dbName = "ConfDB";
    }
    for (const Remota& r : remotas) {
        std::vector<vornaldb::tVersiones*>* filas = nullptr;
        // Without a client, the error logged is FAULT_NOT_CONNECTED.
        int codigo = XmlrpcClient::FAULT_NOT_CONNECTED;
        if (lote != nullptr) {
            filas = vornaldb::tVersiones::selectAll(lote.get());
            codigo = lote->faultCode;
            // With no fault but no rows, the code logged is 0.
            if (!lote->fault && filas == nullptr) codigo = 0;
        }
        if (lote == nullptr || lote->fault || filas == nullptr) {
            vornaldb::tVersiones::freeVector(filas);
            logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing REMOTE module (2). Code error : %d in file %s, line %d\n",
                       codigo, __FILE__, __LINE__);
            return 0;
        }
        r.lista->cargarVersiones(*filas);
        vornaldb::tVersiones::freeVector(filas);
    }

    auto falloBD = [](vornaldb::CDB* bd) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database. Code error : %d in file %s, line %d\n",
                   bd != nullptr ? bd->faultCode : 0, __FILE__, __LINE__);
        return 0;
    };
    vornaldb::CDB* config = bdConfigGlobal.get();
    vornaldb::CDB* temp = bdTempGlobal.get();
    if (config == nullptr || temp == nullptr) return falloBD(nullptr);

    std::vector<vornaldb::tVersiones*>* globales = vornaldb::tVersiones::selectAll(config);
    if (config->fault || globales == nullptr) {
        vornaldb::tVersiones::freeVector(globales);
        return falloBD(config);
    }
    // versionesConfDB is loaded twice: first from the module's ConfDB, then from the local config
    // Versiones.
    versionesConfDB.cargarVersiones(*globales);
    vornaldb::tVersiones::freeVector(globales);

    // Temp rows go to versionesTempDB and config rows to versionesConfDB.
    for (auto [bd, lista] : {std::pair{temp, &versionesTempDB}, std::pair{config, &versionesConfDB}}) {
        std::vector<vornaldb::tVersionesModulos*>* filas = vornaldb::tVersionesModulos::selectByMAC(bd, mac);
        if (bd->fault || filas == nullptr) {
            vornaldb::tVersionesModulos::freeVector(filas);
            return falloBD(bd);
        }
        lista->cargarVersionesModulos(*filas);
        vornaldb::tVersionesModulos::freeVector(filas);
    }
    return 1;
}

// Returns 1 when a synchronisation mode is pending or any examined key is not synchronised, and 0
// otherwise. BitrateBandera and every TempDB entry are never examined. The debug dump is built
// only when MASCARA_INFO is active.
int sincronizacionDatos::detectarCambios() {
    auto s = [this](const std::string& clave) { return versionesConfDB.isSincronizada(clave) ? 1 : 0; };
    if (logActivo(MASCARA_INFO)) {
        logSys(LOG_DEBUG,
               "REDES_MODULOS %i REDES_CABECERA %i \t\t\tENTRADAS %i ENTRADAS_GLOBAL %i  \t\t\tNIM %i NIMCOFDM %i "
               "NIMQAM %i IPTVOTT_GLOBAL %i DISEQC_GLOBAL %i LNBLIST_GLOBAL %i PAIS_CABECERA %i \t\t\t"
               "AUDIO_LANGUAGE_LIST_GLOBAL %i SERVICIOS_ENTRADA %i SERVICIOS_SALIDA_GLOBAL %i \t\t\t"
               "PIDS_SALIDA_GLOBAL %i SALIDAS_LOGICAS_GLOBAL %i RF_OUT_GLOBAL %i IP_OUT_GLOBAL %i \t\t\t"
               "SCRAMBLING_GLOBAL %i SCRAMBLING_KEYS_GLOBAL %i REMAPPING_PIDS_GLOBAL %i             "
               "REMAPPING_SERVICIOS_GLOBAL %i NETWORK_CONFIGURATION_GLOBAL %i RPIDS %i RSIDS %i PMT_DATA %i "
               "TABLAS_SALIDAS %i             TABLAS_SALIDA_ACTIVO %i IP_OUT_GLOBAL %i",
               s(VERSION_REDES_MODULOS), s(VERSION_REDES_CABECERA), s(VERSION_ENTRADAS), s(VERSION_ENTRADAS_GLOBAL),
               s(VERSION_NIM_GLOBAL), s(VERSION_NIM_COFDM_GLOBAL), s(VERSION_NIM_QAM_GLOBAL),
               s(VERSION_IPTV_OTT_GLOBAL), s(VERSION_DISEQC), s(VERSION_LNBLIST_GLOBAL), s(VERSION_PAIS_CABECERA),
               s(VERSION_AUDIO_LANGUAGE_LIST_GLOBAL), versionesSIDB.isSincronizada(VERSION_SERVICIOS_ENTRADA) ? 1 : 0,
               s(VERSION_SERVICIOS_SALIDA_GLOBAL), s(VERSION_PIDS_SALIDA_GLOBAL), s(VERSION_SALIDAS_LOGICAS_GLOBAL),
               s(VERSION_RF_OUT_GLOBAL), s(VERSION_IP_OUT_GLOBAL), s(VERSION_SCRAMBLING_GLOBAL),
               s(VERSION_SCRAMBLING_KEYS_GLOBAL), s(VERSION_REMAPPING_PIDS_GLOBAL),
               s(VERSION_REMAPPING_SERVICIOS_GLOBAL), s(VERSION_NETWORK_CONFIGURATION_GLOBAL), s(VERSION_RPIDS),
               s(VERSION_RSIDS), s(VERSION_PMT_DATA), s(VERSION_TABLAS_SALIDA), s(VERSION_TABLAS_SALIDA_ACTIVO),
               s(VERSION_IP_OUT_GLOBAL));
    }
    const std::string* const examinadas[] = {
        &VERSION_REDES_MODULOS, &VERSION_REDES_CABECERA, &VERSION_ENTRADAS, &VERSION_ENTRADAS_GLOBAL,
        &VERSION_NIM_GLOBAL, &VERSION_NIM_COFDM_GLOBAL, &VERSION_NIM_QAM_GLOBAL, &VERSION_IPTV_OTT_GLOBAL,
        &VERSION_DISEQC, &VERSION_LNBLIST_GLOBAL, &VERSION_PAIS_CABECERA, &VERSION_AUDIO_LANGUAGE_LIST_GLOBAL,
        &VERSION_SERVICIOS_ENTRADA, &VERSION_SERVICIOS_SALIDA_GLOBAL, &VERSION_PIDS_SALIDA_GLOBAL,
        &VERSION_SALIDAS_LOGICAS_GLOBAL, &VERSION_RF_OUT_GLOBAL, &VERSION_IP_OUT_GLOBAL, &VERSION_SCRAMBLING_GLOBAL,
        &VERSION_SCRAMBLING_KEYS_GLOBAL, &VERSION_REMAPPING_PIDS_GLOBAL, &VERSION_REMAPPING_SERVICIOS_GLOBAL,
        &VERSION_NETWORK_CONFIGURATION_GLOBAL, &VERSION_RPIDS, &VERSION_RSIDS, &VERSION_PMT_DATA,
        &VERSION_TABLAS_SALIDA, &VERSION_TABLAS_SALIDA_ACTIVO,
    };
    // A mode waiting to run counts as a change, so it runs on the next pass.
    if (modulo != nullptr && modulo->modoSincronizacion != 0) return 1;
    for (const std::string* clave : examinadas) {
        // Compares addresses, which works because examinadas holds pointers to the same globals.
        // ServiciosEntrada is read from SIDB, every other key from ConfDB.
        listaVersiones& lista = clave == &VERSION_SERVICIOS_ENTRADA ? versionesSIDB : versionesConfDB;
        if (!lista.isSincronizada(*clave)) return 1;
    }
    return 0;
}

void sincronizacionDatos::invalidarVersion(const std::string& clave) { versionesConfDB.invalidarVersion(clave); }

void sincronizacionDatos::invalidarVersionTempDB(const std::string& clave) { versionesTempDB.invalidarVersion(clave); }

int sincronizacionDatos::actualizaEstadoModulosCabecera(int estado) {
    // Only estado 1 maps to ErrorBackplane 0; any other value, such as 0 or 2, maps to 1.
    const unsigned short valor = estado == 1 ? 0 : 1;
    vornaldb::CDB* bd = bdTempGlobal.get();
    if (bd == nullptr) return 0;
    vornaldb::tModulosCabecera fila;
    fila.setErrorBackplane(vornaldb::tSqlite2int(valor));
    fila.updateWhere(bd, condicionMAC());
    if (bd->fault) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n",
                   bd->faultCode, __FILE__, __LINE__);
        bd->Rollback();
        return 0;
    }
    // The module's state changes only after the row update succeeds.
    if (modulo != nullptr) modulo->setEstadoBD(valor);
    return 1;
}

// Copies each of the six detected fields that is non-empty and differs into the registered row. An
// empty detected value never clears a registered one. Returns true when anything was copied.
bool sincronizacionDatos::compararRedesModulos(const vornaldb::tModulosCabecera& detectado,
                                                vornaldb::tRedesModulos& registrado) {
    struct Par {
        const vornaldb::tSqlite2parent& de;
        vornaldb::tSqlite2parent& a;
    };
    bool copiado = false;
    for (const Par& p : {Par{detectado.Host, registrado.Host}, Par{detectado.Interfaz, registrado.Interfaz},
                         Par{detectado.HWVersion, registrado.HWVersion}, Par{detectado.FWVersion, registrado.FWVersion},
                         Par{detectado.NumeroSerie, registrado.NumeroSerie},
                         Par{detectado.HostName, registrado.HostName}}) {
        const std::string valor = p.de.toString();
        if (!valor.empty() && valor != p.a.toString()) {
            vornaldb::setText(p.a, p.de.text);
            copiado = true;
        }
    }
    return copiado;
}

}  // namespace vornal
