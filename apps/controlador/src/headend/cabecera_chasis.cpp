// The detected-unit table ModulosCabecera: its rebuild from the chassis, the
// identification of a module over XML-RPC, the chassis size and the
// backplane state.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <regex>
#include <set>
#include <vector>

#include <constants/controller_name.h>
#include <constants/platform.h>
#include <headendcommon/identity.h>
#include <platform/files.h>

#include "cabecera.h"
#include "model/globales.h"

namespace vornal {

namespace {

// A null database logs code 0. The tag tells apart the call sites that share one message.
void errorBD(const vornaldb::CDB* bd, const char* numero, int linea) {
    logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database%s. Code error : %d in file %s, line %d\n", numero,
               bd != nullptr ? bd->faultCode : 0, __FILE__, linea);
}

// The MAC keys every registration and global row: six hex pairs.
bool macValida(const std::string& mac) {
    // This matches, for instance, 00:1A:2B:3C:4D:5E, but not dash-separated pairs or any extra
    // text.
    static const std::regex forma("[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}");
    return std::regex_match(mac, forma);
}

// A power unit is recognised only by its model text equalling one of three model codes written in
// decimal.
bool esUnidadAlimentacion(const vornaldb::tModulosCabecera& fila) {
    const std::string modelo = fila.Modelo.toString();
    return modelo == std::to_string(MODELO_JVR_160) || modelo == std::to_string(MODELO_ZPW_140) ||
           modelo == std::to_string(MODELO_JVR_T160);
}

using Filas = std::vector<vornaldb::tModulosCabecera*>;

// The power units of the previous and the new table; true when one was
// extracted or newly inserted.
bool compararUnidades(const Filas& previas, const Filas& nuevas) {
    // A previous unit counts as kept only if the new table has a power unit with the same MAC,
    // model and serial. Kept units are then remembered by MAC, so a new row with a kept MAC is not
    // reported as inserted.
    bool cambio = false;
    std::set<std::string> mantenidas;
    for (const auto* p : previas) {
        if (!esUnidadAlimentacion(*p)) continue;
        bool encontrada = false;
        for (const auto* n : nuevas)
            if (esUnidadAlimentacion(*n) && n->MAC.toString() == p->MAC.toString() &&
                n->Modelo.toString() == p->Modelo.toString() && n->NumeroSerie.toString() == p->NumeroSerie.toString())
                encontrada = true;
        if (encontrada) {
            mantenidas.insert(p->MAC.toString());
        } else {
            logMascara(MASCARA_INFO, LOG_NOTICE, "The PSU/ZPW device %s has been extracted", p->MAC.toString().c_str());
            cambio = true;
        }
    }
    for (const auto* n : nuevas) {
        if (!esUnidadAlimentacion(*n) || mantenidas.count(n->MAC.toString()) != 0) continue;
        logMascara(MASCARA_INFO, LOG_NOTICE, "The PSU/ZPW device %s is newly inserted", n->MAC.toString().c_str());
        cambio = true;
    }
    return cambio;
}

}  // namespace

int tCabecera::getDatosIdentificacionModulo(const std::string& host, const std::string& interfaz,
                                            std::string& hostName, std::string& labelName, std::string& mac,
                                            int& modelo, std::string& numeroSerie, std::string& hwVersion,
                                            std::string& fwVersion) {
    // A new client is made for each call. The call answers 0 when it cannot start, when the remote
    // call faults, or when the reported MAC fails the six-pair form, and 1 otherwise.
    auto cliente = std::make_unique<XmlrpcClient>(host, PUERTO_ESCLAVO, interfaz, TEXT_CONTROLADOR, TEXT_CLIENT_VERSION);
    const int inicio = cliente->init();
    logMascara(MASCARA_INFO, LOG_DEBUG, "Resultado %i y XMLPRC_OK es %i", inicio, 0);
    if (inicio != 0) {
        logMascara(MASCARA_INFO, LOG_ERR, "No se ha podido inicializar xmlrpc");
        return 0;
    }
    cliente->actualizaIdentificacion(hostName, labelName, mac, modelo, numeroSerie, hwVersion, fwVersion, 4000);
    if (cliente->fault) {
        logMascara(MASCARA_ERRORES, LOG_ERR,
                   "getDatosIdentificaciónModulo: Error accesing REMOTE module. Code error : %d in file %s, line %d\n",
                   cliente->faultCode, __FILE__, __LINE__);
        return 0;
    }
    if (!macValida(mac)) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "getDatosIdentificacionModulo: module %s reported an invalid MAC",
                   host.c_str());
        return 0;
    }
    return 1;
}

bool tCabecera::filaModulo(const std::string& interfaz, vornaldb::tModulosCabecera& fila) {
    // The loopback maps to the controller's slot host. Any other interface loses as many leading
    // characters as the network prefix has, without checking that they match it. Names shorter
    // than the prefix are used whole.
    std::string host = PREFIX_SLOT_HOST;
    if (interfaz == IF_LOOPBACK)
        host += TEXT_CONTROLLER_SLOT;
    else
        host += interfaz.size() >= PREFIX_NET_INTERFACE.size() ? interfaz.substr(PREFIX_NET_INTERFACE.size()) : interfaz;
    std::string hostName, labelName, mac, numeroSerie, hwVersion, fwVersion;
    int modelo = 0;
    const bool contesta = getDatosIdentificacionModulo(host, interfaz, hostName, labelName, mac, modelo, numeroSerie,
                                                       hwVersion, fwVersion) == 1;
    if (contesta) {
        logMascara(MASCARA_INFO, LOG_DEBUG,
                   "Module with hostName %s, labelName %s, MAC %s, modelo %i,           numeroSerie %s, HWVersion %s, "
                   "FWversion %s",
                   hostName.c_str(), labelName.c_str(), mac.c_str(), modelo, numeroSerie.c_str(), hwVersion.c_str(),
                   fwVersion.c_str());
    } else {
        // A unit that does not answer is keyed by its host in place of a MAC. Its backplane error
        // is set, and the network's backplane state is raised to 1.
        mac = hostName = labelName = host;
        modelo = MODELO_DESCONOCIDO;
        numeroSerie = hwVersion = fwVersion = "";
    }
    vornaldb::setText(fila.MAC, mac.c_str());
    vornaldb::setText(fila.HostName, hostName.c_str());
    vornaldb::setText(fila.Base, "1");
    vornaldb::setText(fila.Host, host.c_str());
    vornaldb::setText(fila.Interfaz, interfaz.c_str());
    vornaldb::setText(fila.LabelName, labelName.c_str());
    vornaldb::setText(fila.Modelo, std::to_string(modelo).c_str());
    vornaldb::setText(fila.HWVersion, hwVersion.c_str());
    vornaldb::setText(fila.FWVersion, fwVersion.c_str());
    vornaldb::setText(fila.NumeroSerie, numeroSerie.c_str());
    // These five columns start at 0 for answering and silent modules alike.
    for (vornaldb::tSqlite2parent* c :
         {&fila.HWOptions, &fila.AlarmaModulo, &fila.EstadoModulo, &fila.RefrescoWeb, &fila.ModoIdentificacion})
        vornaldb::setText(*c, "0");
    vornaldb::setText(fila.errorBackplane, contesta ? "0" : "1");
    vornaldb::setText(fila.Estado, "5");
    vornaldb::setText(fila.Modificado, "1");
    if (!contesta) actualizaBackplaneEnTablaTRC(1);
    return contesta;
}

int tCabecera::identificarModulo(std::string interfaz) {
    vornaldb::tModulosCabecera fila;
    const bool contesta = filaModulo(interfaz, fila);
    // The row is inserted even for a unit that did not answer. The result is 1 only when the unit
    // answered and the insert succeeded.
    const int insertada = insertarFila(fila, __LINE__);
    return contesta && insertada == 1 ? 1 : 0;
}

// The table is rebuilt in one pass. Every unit found in the chassis is identified outside the
// transaction, then the table is emptied and refilled inside it. "lastChange" is bumped when the
// set of power units differs. The result is 0 when the network interfaces cannot be listed, the
// database faults, or a chassis module cannot be added.
int tCabecera::actualizaModulosCabecera() {
    vornaldb::CDB* bd = bdTempGlobal.get();
    if (bd == nullptr) return 0;

    // Every unit is identified and read first: the transaction below only
    // replaces the rows, so a module that does not answer keeps nobody
    // waiting for the table.
    enum Clase { MODULO, FUENTE, AMPLIFICADOR };
    struct Detectada {
        Clase clase;
        std::string nombre;
        bool contesta;
        // Each row is held through a pointer, so the vector can grow while the lambda fills the
        // last entry.
        std::unique_ptr<vornaldb::tModulosCabecera> fila = std::make_unique<vornaldb::tModulosCabecera>();
    };
    std::vector<Detectada> detectadas;
    auto modulo = [&](const std::string& interfaz) {
        detectadas.push_back({MODULO, interfaz, false});
        detectadas.back().contesta = filaModulo(interfaz, *detectadas.back().fila);
    };
    modulo(IF_LOOPBACK);
    for (const std::string& nombre : findFilesDirectory(DEV_DIR_PSU, PREFIX_PSU_DEVICE)) {
        // Power units are read from their device files and are always marked as answering. Only
        // their insert can fail.
        detectadas.push_back({FUENTE, nombre, true});
        filaUnidad(nombre, true, *detectadas.back().fila);
    }
    for (const std::string& nombre : findFilesDirectory(DEV_DIR_ZPW, PREFIX_ZPW_DEVICE)) {
        detectadas.push_back({AMPLIFICADOR, nombre, true});
        filaUnidad(nombre, false, *detectadas.back().fila);
    }
    std::vector<std::string> interfaces;
    int resultado = readDirectory(SYS_CLASS_NET, interfaces) ? 1 : 0;
    // Only interfaces whose first three characters match the network prefix are taken as slot
    // modules.
    for (const std::string& interfaz : interfaces)
        if (interfaz.size() >= 3 && interfaz.compare(0, 3, PREFIX_NET_INTERFACE, 0, 3) == 0) modulo(interfaz);

    // The write lock is taken at the start: a deferred transaction that
    // read first could not take it while a writer of the web holds it, and
    // the rebuild would be lost.
    int rowId = 0;
    bd->execQuery("BEGIN IMMEDIATE TRANSACTION", rowId, vornaldb::NO_TABLE, 5000);
    if (bd->fault) {
        errorBD(bd, " (3)", __LINE__);
        return 0;
    }
    // The previous rows are read inside the transaction and before the delete, so that removed
    // power units can be compared.
    Filas* previas = vornaldb::tModulosCabecera::select(bd, "", "*");
    bd->execQuery("DELETE FROM ModulosCabecera WHERE 1", rowId, vornaldb::tModulosCabecera::m_tableName, 5000);
    if (bd->fault) {
        errorBD(bd, " (3)", __LINE__);
        bd->Rollback();
        vornaldb::tModulosCabecera::freeVector(previas);
        return 0;
    }
    for (Detectada& d : detectadas) {
        const bool insertada = insertarFila(*d.fila, __LINE__) == 1;
        const char* n = d.nombre.c_str();
        switch (d.clase) {
        case MODULO:
            if (d.contesta && insertada) {
                logMascara(MASCARA_INFO, LOG_NOTICE, "The module with interfaz %s has been added to the database", n);
            } else {
                logMascara(MASCARA_INFO, LOG_ERR, "Impossible to add to the database the module with interfaz %s", n);
                // Only the chassis modules count; the controller's own board
                // does not.
                if (d.nombre != IF_LOOPBACK) resultado = 0;
            }
            break;
        case FUENTE:
            if (insertada)
                logMascara(MASCARA_INFO, LOG_NOTICE, "The power supply %s has been added to the database", n);
            else
                logMascara(MASCARA_INFO, LOG_ERR, "Impossible to add to the database the power supply %s", n);
            break;
        case AMPLIFICADOR:
            if (insertada)
                logMascara(MASCARA_INFO, LOG_NOTICE, "The amplifier %s has been added to the database", n);
            else
                logMascara(MASCARA_INFO, LOG_ERR, "Impossible to add to the database the amplifier %s", n);
            break;
        }
    }
    // The commit happens even when some inserts failed. Such units are just missing from the table
    // until the next rebuild.
    bd->Commit();

    Filas* nuevas = vornaldb::tModulosCabecera::select(bd, "", "*");
    // If either read failed, no comparison is made and "lastChange" stays as it was.
    if (previas != nullptr && nuevas != nullptr && compararUnidades(*previas, *nuevas))
        setValorConfiguracionWebEntero("lastChange", static_cast<int>(std::time(nullptr)));
    vornaldb::tModulosCabecera::freeVector(previas);
    vornaldb::tModulosCabecera::freeVector(nuevas);
    return resultado;
}

// The second base's device decides the size: 10 slots with it, 5 without.
int tCabecera::getNumSlotsBase() { return FileExists(DEV_BASE1) ? 10 : 5; }

int tCabecera::checkBasesConectadas() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return 0;
    // Every base row matching '1' gets the chassis size.
    std::vector<vornaldb::tRedesBases*>* bases = vornaldb::tRedesBases::select(bd, " WHERE idRedBase LIKE '1'", "*");
    if (bd->fault || bases == nullptr) {
        vornaldb::tRedesBases::freeVector(bases);
        errorBD(bd, " (3)", __LINE__);
        bd->Rollback();
        return 0;
    }
    for (vornaldb::tRedesBases* base : *bases) {
        const uint16_t slots = static_cast<uint16_t>(getNumSlotsBase());
        const bool nulo = base->numSlots.text == nullptr;
        const uint16_t actual = nulo ? 0 : static_cast<uint16_t>(std::atoi(base->numSlots.text));
        // A missing or smaller count is always raised. A larger one is lowered only when no
        // chassis module sits in a slot above 4. For example, with 10 stored, 5 detected and a
        // module in slot 7, the row keeps 10 and a warning is logged.
        bool escribir = nulo || actual < slots;
        if (!nulo && actual > slots) {
            // The chassis lost its second base: not while a module sits in
            // one of its slots.
            bool ocupada = false;
            for (const auto& [mac, m] : modulos)
                if (m != nullptr && !m->esModuloLocal() && getSlotNumber(m->interfaz) > 4) ocupada = true;
            if (ocupada)
                logMascara(MASCARA_INFO, LOG_WARNING, "Se ha desconectado parte de la base con modulos registrados!");
            escribir = !ocupada;
        }
        if (!escribir) continue;
        char texto[8];
        // Eight bytes hold any uint16_t, up to 65535, and the terminator.
        std::snprintf(texto, sizeof texto, "%hu", slots);
        vornaldb::setText(base->numSlots, texto);
        base->update(bd);
        if (bd->fault)
            errorBD(bd, " (4)", __LINE__);
        else
            setValorConfiguracionWebEntero("lastChange", static_cast<int>(std::time(nullptr)));
    }
    vornaldb::tRedesBases::freeVector(bases);
    // A failed row update is logged but still answers 1. Only a failed read answers 0.
    return 1;
}

void tCabecera::actualizaBackplaneEnTablaTRC(uint16_t estado) {
    // The state is kept in the network object, and TempRedesCabecera is rewritten from it at once.
    network.estadoBackplane = estado;
    logMascara(MASCARA_INFO, LOG_DEBUG, "actualizaBackplaneEnTablaTRC comunicacion %i", estado);
    network.actualizarTempRedesCabecera();
}

}  // namespace vornal
