// The headend object: construction, master registration, factory resets and
// the deletion and re-keying of the per-module global rows.
#include "cabecera.h"

#include <constants/platform.h>
#include <headendcommon/sysload.h>
#include <platform/files.h>
#include <zvkdb/Schema.h>

#include "model/globales.h"

namespace vornal {

namespace {

// Logs code 0 when the database is missing; numero is printed as given, beside the fault code and
// the caller's line.
void errorBD(const vornaldb::CDB* bd, int numero, int linea) {
    logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (%d). Code error : %d in file %s, line %d\n", numero,
               bd != nullptr ? bd->faultCode : 0, __FILE__, linea);
}

// The global tables in the order the operations visit them.
enum Borrado { SIEMPRE, TODAS };
// One global table, with its database and the rules the bulk operations below apply to it.
struct TablaGlobal {
    const char* nombre;
    bool temporal;        // in the runtime database
    Borrado borrado;      // always, or only with the whole set
    int vaciado;          // -2 never emptied, -1 always, else only for that input kind
};
// Order counts: borrarTablas visits the rows top to bottom, and cambiarMACDatosGlobales keeps this
// order except for MACHost. VersionesModulos appears twice, once for each database, so every
// operation treats it in both.
const TablaGlobal TABLAS_GLOBALES[] = {
    {"ServiciosEntradaGlobal", true, SIEMPRE, -1},
    {"VersionesModulos", true, SIEMPRE, -1},
    {"VersionesModulos", false, SIEMPRE, -1},
    {"ServiciosSalidaGlobal", false, TODAS, -1},
    {"PIDsSalidaGlobal", false, TODAS, -1},
    {"EntradasGlobal", false, TODAS, -1},
    {"NimGlobal", false, TODAS, 0},
    {"NimCOFDMGlobal", false, TODAS, 1},
    {"NimQAMGlobal", false, TODAS, 2},
    {"IptvOttGlobal", false, TODAS, 3},
    {"SalidasLogicasGlobal", false, TODAS, -1},
    {"RFEmitGlobal", false, TODAS, -1},
    {"IPOutGlobal", false, TODAS, -2},
    {"RemappingPIDsGlobal", false, TODAS, -1},
    {"RemappingServiciosGlobal", false, TODAS, -2},
    {"MACHost", false, TODAS, -2},
    {"networkConfigurationGlobal", false, TODAS, -2},
};

// Temporal rows use the runtime database and the others use the configuration one; either may be
// null before start-up opens them.
vornaldb::CDB* bdDe(const TablaGlobal& t) { return t.temporal ? bdTempGlobal.get() : bdConfigGlobal.get(); }

// "DELETE FROM <table> " + condicion on each table wanted; every statement
// is sent, and the result is 0 when one failed.
template <typename Filtro>
int borrarTablas(const std::string& condicion, Filtro quiere) {
    // One failure does not stop the loop: later tables are still deleted, and the result reports
    // 0. A missing database counts as a failure for each of its tables.
    int resultado = 1;
    for (const TablaGlobal& t : TABLAS_GLOBALES) {
        if (!quiere(t)) continue;
        vornaldb::CDB* bd = bdDe(t);
        if (bd == nullptr) {
            resultado = 0;
            continue;
        }
        vornaldb::rowops::deleteWhere(t.nombre, bd, condicion);
        if (bd->fault) {
            errorBD(bd, 4, __LINE__);
            resultado = 0;
        }
    }
    return resultado;
}

}  // namespace

// Default headend, variante 0.
tCabecera::tCabecera() : tCabecera(0) {}

tCabecera::tCabecera(uint16_t variante) : tipoCabecera(variante) {
    logMascara(MASCARA_INFO, LOG_INFO, "Cabecera Created with Tipo_Cabecera %i", variante);
    // The network part refers back to this headend.
    network.cabecera = this;
    // One version entry for each of the four tables whose Versiones rows leerVersionesCabecera
    // loads.
    for (const std::string* nombre : {&TABLE_TOT, &TABLE_SAP_GLOBAL, &TABLE_SAP_GROUP_GLOBAL, &TABLE_IDENTIFICACION})
        versiones.emplace(*nombre, std::make_unique<version>());
    plugInManager.registrarPlugIns();
}

std::string tCabecera::getMACModuloMaster() const {
    // Empty when no controller module is known.
    return moduloControlador != nullptr ? moduloControlador->mac : std::string();
}

void tCabecera::setFlagGenerarNITySDT() {
    network.flagGenerarNIT = 1;
    network.flagGenerarSDT = 1;
}

// 0 when tsid is free, 1 when another logical output already uses it (any output of another
// module, or another output of the same module), and 2 when the database is missing or the query
// fails. The output's own row is excluded, so checking its current TSID again gives 0.
int tCabecera::existeTSIDSalida(const std::string& macModulo, uint16_t idSalida, uint16_t tsid) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 2;
    const std::string mac = vornaldb::sqlQuote(macModulo);
    auto* filas = vornaldb::tSalidasLogicasGlobal::select(
        bd,
        "WHERE TSID_Out = " + std::to_string(tsid) + " AND ( MAC != " + mac + " OR ( MAC = " + mac +
            " AND fk_idSalidasLogicas != " + std::to_string(idSalida) + " ))",
        "*");
    if (filas == nullptr || bd->fault) {
        errorBD(bd, 4, __LINE__);
        vornaldb::tSalidasLogicasGlobal::freeVector(filas);
        return 2;
    }
    const int usado = filas->empty() ? 0 : 1;
    vornaldb::tSalidasLogicasGlobal::freeVector(filas);
    return usado;
}

uint16_t tCabecera::getTSIDSalidaLibre(const std::string& macModulo, uint16_t idSalida, uint16_t candidato) {
    int fallos = 0;
    // Every TSID is tried once at most: with all of them in use the first
    // candidate is kept rather than searching for ever.
    for (uint32_t probados = 0; probados <= 0xFFFF;) {
        switch (existeTSIDSalida(macModulo, idSalida, candidato)) {
            case 0:
                return candidato;
            case 1:
                candidato = static_cast<uint16_t>(candidato + 1);
                ++probados;
                break;
            default:
                if (++fallos > 10) return candidato;
                break;
        }
    }
    return candidato;
}

// True when splitting on '+' gives a non-empty vector.
bool tCabecera::esVersionSemantica(const std::string& version) {
    return !getSemanticVersioningVector(version, '+').empty();
}

bool tCabecera::checkRegistroMaster() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    // Without a database the last known state is returned; a failed query returns false but leaves
    // masterRegistrado unchanged.
    if (bd == nullptr) return masterRegistrado;
    std::vector<vornaldb::tRedesModulos*>* filas = vornaldb::tRedesModulos::select(bd, " WHERE Master LIKE '1'", "*");
    if (bd->fault || filas == nullptr) {
        vornaldb::tRedesModulos::freeVector(filas);
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database. Code error : %d in file %s, line %d\n",
                   bd->faultCode, __FILE__, __LINE__);
        return false;
    }
    // Any number of master rows counts as registered; more than one is only logged.
    masterRegistrado = !filas->empty();
    if (filas->size() > 1) logSys(LOG_ERR, "More than one master entry in RedesModulos!");
    vornaldb::tRedesModulos::freeVector(filas);
    return masterRegistrado;
}

int tCabecera::registrarBaseMaster(const std::string& mac) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    // The base network row is the one with idRedBase 1: it is created with default values when
    // missing, otherwise only its Master_MAC is replaced.
    std::vector<vornaldb::tRedesBases*>* filas = vornaldb::tRedesBases::select(bd, " WHERE idRedBase LIKE '1'", "*");
    if (bd->fault || filas == nullptr) {
        vornaldb::tRedesBases::freeVector(filas);
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        return 0;
    }
    int resultado = 1;
    if (filas->empty()) {
        vornaldb::tRedesBases fila;
        vornaldb::setText(fila.IP, "");
        vornaldb::setText(fila.Port, "8087");
        vornaldb::setText(fila.Master_MAC, mac.c_str());
        // Slot count is 10 when DEV_BASE1 exists, else 5.
        vornaldb::setText(fila.numSlots, FileExists(DEV_BASE1) ? "10" : "5");
        vornaldb::setText(fila.estado, "0");
        fila.insert(bd);
    } else {
        vornaldb::setText((*filas)[0]->Master_MAC, mac.c_str());
        (*filas)[0]->update(bd);
    }
    if (bd->fault) {
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        resultado = 0;
    }
    vornaldb::tRedesBases::freeVector(filas);
    return resultado;
}

int tCabecera::registrarModuloMaster(const vornaldb::tModulosCabecera& fila) {
    // A row whose Modelo reads "99" is refused without touching the database.
    if (fila.Modelo.toString() == "99") {
        logSys(LOG_ERR, "Modulo master NO detectado. Imposible registrarlo");
        return 0;
    }
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    const std::string hostMaster = PREFIX_SLOT_HOST + TEXT_CONTROLLER_SLOT;
    std::vector<vornaldb::tRedesModulos*>* filas =
        vornaldb::tRedesModulos::select(bd, " WHERE Host LIKE " + vornaldb::sqlQuote(hostMaster), "*");
    if (bd->fault || filas == nullptr) {
        vornaldb::tRedesModulos::freeVector(filas);
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        return 0;
    }
    const bool existe = !filas->empty();
    vornaldb::tRedesModulos::freeVector(filas);
    // An existing row for the controller host is kept as it is, even if its data differ from fila.
    if (existe) return 1;
    vornaldb::tRedesModulos nueva;
    vornaldb::setText(nueva.MAC, fila.MAC.text);
    vornaldb::setText(nueva.HostName, fila.HostName.text);
    vornaldb::setText(nueva.Base, fila.Base.text);
    vornaldb::setText(nueva.Host, hostMaster.c_str());
    vornaldb::setText(nueva.Interfaz, fila.Interfaz.text);
    vornaldb::setText(nueva.LabelName, fila.LabelName.text);
    vornaldb::setText(nueva.Modelo, fila.Modelo.text);
    vornaldb::setText(nueva.Master, "1");
    vornaldb::setText(nueva.HWVersion, fila.HWVersion.text);
    vornaldb::setText(nueva.FWVersion, fila.FWVersion.text);
    vornaldb::setText(nueva.NumeroSerie, fila.NumeroSerie.text);
    // Input mode and attenuation come from the virtual getters, so a derived headend sets its own
    // values here.
    vornaldb::setText(nueva.ConfigModoEntrada, std::to_string(getModoEntradaMaster()).c_str());
    vornaldb::setText(nueva.ConfigModoSalida, "0");
    vornaldb::setText(nueva.Atenuacion, std::to_string(getAtenuacionMaster()).c_str());
    vornaldb::setText(nueva.ResetFactory, "0");
    vornaldb::setText(nueva.estado, "2");
    nueva.insert(bd);
    if (bd->fault) {
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        return 0;
    }
    return 1;
}

void tCabecera::resetFactoryModulos() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return;
    std::vector<vornaldb::tRedesModulos*>* filas =
        vornaldb::tRedesModulos::select(bd, " WHERE ResetFactory LIKE '1' ORDER BY Master DESC", "*");
    if (bd->fault || filas == nullptr) {
        vornaldb::tRedesModulos::freeVector(filas);
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (2). Code error : %d in file %s, line %d",
                   bd->faultCode, __FILE__, __LINE__);
        bd->Rollback();
        return;
    }
    const std::string macMaster = getMACModuloMaster();
    std::shared_ptr<tModulo> master;
    vornaldb::tRedesModulos* filaMaster = nullptr;
    // A request is done only once the module took its reset; a refused one
    // stays for the next time.
    auto marcarHecho = [bd](vornaldb::tRedesModulos& fila) {
        vornaldb::setText(fila.estado, "3");
        vornaldb::setText(fila.ResetFactory, "0");
        fila.update(bd);
        if (bd->fault) errorBD(bd, 4, __LINE__);
    };
    for (vornaldb::tRedesModulos* fila : *filas) {
        const std::string mac = fila->MAC.toString();
        auto it = modulos.find(mac);
        // A module with no live object keeps its request and is tried again on a later call.
        if (it == modulos.end() || it->second == nullptr) {
            logSys(LOG_ERR, "ERROR: Impossible to find the module with MAC %s to make a reset factory", mac.c_str());
            continue;
        }
        if (!macMaster.empty() && mac == macMaster) {
            master = it->second;
            filaMaster = fila;
            continue;
        }
        if (it->second->resetFactory() == 1) marcarHecho(*fila);
    }
    // filaMaster points into the vector, so it is used before freeVector releases the rows.
    if (master != nullptr && master->resetFactory() == 1) marcarHecho(*filaMaster);
    vornaldb::tRedesModulos::freeVector(filas);
}

int tCabecera::deleteOLDModuleData() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    std::vector<vornaldb::tRedesModulos*>* filas = vornaldb::tRedesModulos::select(bd, " ORDER BY estado ASC", "*");
    if (bd->fault || filas == nullptr) {
        vornaldb::tRedesModulos::freeVector(filas);
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        return 0;
    }
    // With no module rows nothing is deleted, and 1 is returned.
    if (filas->empty()) {
        vornaldb::tRedesModulos::freeVector(filas);
        return 1;
    }
    // Worked example: two modules give WHERE (MAC != A) AND (MAC != B), with each MAC quoted by
    // sqlQuote, so only rows of modules no longer listed are deleted, from every global table.
    std::string condicion = "WHERE";
    for (size_t i = 0; i < filas->size(); ++i) {
        if (i > 0) condicion += " AND";
        condicion += " (MAC != " + vornaldb::sqlQuote((*filas)[i]->MAC.toString()) + ")";
    }
    vornaldb::tRedesModulos::freeVector(filas);
    return borrarDatosGlobales(condicion, true);
}

int tCabecera::borrarDatosGlobales(const std::string& condicion, bool todas) {
    // SIEMPRE tables are always included; TODAS tables only when todas is true.
    return borrarTablas(condicion, [todas](const TablaGlobal& t) { return t.borrado == SIEMPRE || todas; });
}

int tCabecera::borrarTablasGlobales(int tipoEntrada) {
    // Every row of the tables marked -1 is deleted, plus the table whose vaciado equals
    // tipoEntrada. For tipoEntrada 2 that adds NimQAMGlobal, while NimGlobal, NimCOFDMGlobal and
    // IptvOttGlobal keep their rows. Tables marked -2 are left alone unless tipoEntrada is itself
    // -2.
    return borrarTablas("WHERE 1",
                        [tipoEntrada](const TablaGlobal& t) { return t.vaciado == -1 || t.vaciado == tipoEntrada; });
}

int tCabecera::cambiarMACDatosGlobales(const std::string& macNueva, const std::string& macVieja) {
    // The same MAC needs no change, and 1 is returned.
    if (macNueva == macVieja) return 1;
    vornaldb::CDB* config = bdConfigGlobal.get();
    vornaldb::CDB* temp = bdTempGlobal.get();
    if (config == nullptr || temp == nullptr) return 0;
    const std::string condicion = "WHERE MAC LIKE " + vornaldb::sqlQuote(macVieja);
    // Each database is changed under its own transaction; both are committed together or both
    // rolled back, so the two stay in step.
    config->beginTransaction();
    temp->beginTransaction();
    bool correcto = true;
    // networkConfigurationGlobal goes before MACHost here.
    std::vector<const TablaGlobal*> orden;
    for (const TablaGlobal& t : TABLAS_GLOBALES)
        if (std::string(t.nombre) != "MACHost") orden.push_back(&t);
    for (const TablaGlobal& t : TABLAS_GLOBALES)
        if (std::string(t.nombre) == "MACHost") orden.push_back(&t);
    for (const TablaGlobal* t : orden) {
        const vornaldb::TableSchema* esquema = vornaldb::findTable(t->nombre);
        // A table the schema does not know counts as a failure, and its turn is skipped.
        if (esquema == nullptr) {
            correcto = false;
            continue;
        }
        // A fresh row of the table's type is built, and only its MAC column is set, found through
        // the schema's column offsets; updateWhere then applies that row to the rows matching the
        // old MAC.
        std::unique_ptr<vornaldb::CInfoPars> fila = esquema->newRow();
        for (int i = 0; i < esquema->nInfo; ++i)
            if (std::string(esquema->info[i].name) == "MAC")
                vornaldb::setText(*reinterpret_cast<vornaldb::tSqlite2parent*>(fila->getBase() + esquema->info[i].offset),
                                  macNueva.c_str());
        vornaldb::CDB* bd = bdDe(*t);
        vornaldb::rowops::updateWhere(*fila, bd, condicion);
        if (bd->fault) {
            errorBD(bd, 4, __LINE__);
            correcto = false;
        }
    }
    // A failure in any table rolls both databases back and returns 0.
    if (correcto) {
        config->Commit();
        temp->Commit();
        return 1;
    }
    config->Rollback();
    temp->Rollback();
    return 0;
}

int tCabecera::leerVersionesCabecera() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    std::vector<vornaldb::tVersiones*>* filas = vornaldb::tVersiones::select(
        bd,
        "WHERE nombre=" + vornaldb::sqlQuote(TABLE_TOT) + " OR nombre=" + vornaldb::sqlQuote(TABLE_SAP_GLOBAL) +
            " OR nombre=" + vornaldb::sqlQuote(TABLE_SAP_GROUP_GLOBAL) + " OR nombre=" +
            vornaldb::sqlQuote(TABLE_IDENTIFICACION),
        "*");
    if (bd->fault || filas == nullptr) {
        vornaldb::tVersiones::freeVector(filas);
        errorBD(bd, 3, __LINE__);
        bd->Rollback();
        return 0;
    }
    // Loads the versions of the four tables registered in the constructor.
    versiones.cargarVersiones(*filas);
    vornaldb::tVersiones::freeVector(filas);
    return 1;
}

}  // namespace vornal
