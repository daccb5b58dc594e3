// The allocation object: set-up of modules, outputs, services and PIDs, pool queries, pauses and debug dumps.
#include "serviceplan/recalculo.h"

#include <syslog.h>
#include <unistd.h>

#include <utility>

#include "platform/log.h"

namespace vornal {

namespace {

// Adds up the sizes of every TSID's service map under every ONID of the given tree, in the 16 bits
// both counting methods below return.
uint16_t contarServicios(const tMapaONIDs& red) {
    uint16_t total = 0;
    for (const auto& onid : red)
        for (const auto& tsid : onid.second.MapRec_TSIDs)
            total = static_cast<uint16_t>(total + tsid.second.MapRec_Services.size());
    return total;
}

}  // namespace

// The default pause blocks the calling thread for whole seconds through ::sleep. An empty pause,
// such as the nullptr the tests pass to setPausa, turns pausar into a no-op because of the check
// in pausar.
tRecalculo::tRecalculo() : pausa_([](unsigned int segundos) { ::sleep(segundos); }) {}

void tRecalculo::setPausa(tPausa pausa) { pausa_ = std::move(pausa); }

void tRecalculo::pausar(unsigned int segundos) const {
    if (pausa_) pausa_(segundos);
}

// ----------------------------------------------------------------- set-up

int tRecalculo::addModulo(const std::string& MAC, uint16_t Modelo, uint16_t entradas,
                          uint16_t salidas, uint16_t PIDsModuloMax, bool esControlador) {
    // A MAC already on file is refused, and the module filed under it keeps its inputs, outputs
    // and services.
    if (Mapa_ModulosCabecera_Original.count(MAC) != 0) return ERROR_MODULO_YA_EXISTE;
    tRec_Modulo modulo(MAC, esControlador);
    // The result of configurarModelo is not checked, so a model other than 3 is still filed with
    // no inputs or outputs and Modelo 99, as the GetRecursoCabecera test reads back. Emplacing
    // runs the move constructor, which points every input and output at the copy in the map.
    modulo.configurarModelo(Modelo, entradas, salidas, PIDsModuloMax);
    Mapa_ModulosCabecera_Original.emplace(MAC, std::move(modulo));
    return RECALCULO_OK;
}

int tRecalculo::configurarSalida(const std::string& MAC, uint16_t NumSalida, uint32_t bitrate) {
    auto modulo = Mapa_ModulosCabecera_Original.find(MAC);
    if (modulo == Mapa_ModulosCabecera_Original.end()) return ERROR_MODULO_NO_EXISTE;
    auto salida = modulo->second.mapSalidas.find(NumSalida);
    if (salida == modulo->second.mapSalidas.end()) return ERROR_SALIDA_NO_EXISTE;
    // confSalida only stores the bitrate and returns 1, so a known MAC and output number always
    // succeed.
    return salida->second.confSalida(bitrate);
}

int tRecalculo::addRec_Servicio(const tServicioPtr& servicio) {
    if (!servicio) return 0;
    Rec_ONID& red = Mapa_Servicios_Original.try_emplace(servicio->ONID, servicio->ONID).first->second;
    Rec_TSID& ts = red.MapRec_TSIDs.try_emplace(servicio->TSID, servicio->TSID).first->second;
    // try_emplace builds the ONID and TSID records the first time a pair is seen. The first
    // service under an idService in a TSID is filed in that tree and in ListaServicios. Any later
    // one with the same key is handled as a clone below and never enters the tree.
    if (ts.MapRec_Services.count(servicio->idService) == 0) {
        ts.MapRec_Services.emplace(servicio->idService, servicio);
        ListaServicios.push_back(servicio);
        auto o = Mapa_Servicios_Original.find(servicio->ONID);
        if (o == Mapa_Servicios_Original.end() || o->second.MapRec_TSIDs.count(servicio->TSID) == 0)
            return ERROR_TSID_NO_ENCONTRADO;
        return RECALCULO_OK;
    }
    // The same key in this transport stream: a clone of a service filed before.
    if (servicio->Parent_SID != 0) {
        // A clone that already names its parent is queued as it stands, keeping its own CA PID
        // count and bitrate.
        ServiciosClonados.push_back(servicio);
        return RECALCULO_OK;
    }
    // Otherwise the parent is looked up under idService, or under the negated OSID when idService
    // is 0. If nothing is filed under that key, the service is not queued anywhere and an error is
    // returned.
    const int32_t clave = servicio->idService != 0 ? servicio->idService
                                                   : -static_cast<int32_t>(servicio->OSID);
    auto padre = ts.MapRec_Services.find(clave);
    if (padre == ts.MapRec_Services.end()) return ERROR_SERVICIO_PADRE_NO_ENCONTRADO;
    tRec_Servicio& p = *padre->second;
    uint16_t suma = static_cast<uint16_t>(p.number_PIDs_CA + servicio->number_PIDs_CA);
    // The clone's CA PIDs are charged to the parent, capped at max_PIDs_CA: 3 plus 2 with a cap of
    // 4 gives 4. The clone then takes the parent's SID and drops to zero CA PIDs and peak bitrate,
    // so placing it adds neither.
    p.number_PIDs_CA = suma > p.max_PIDs_CA ? p.max_PIDs_CA : suma;
    servicio->Parent_SID = p.SID;
    servicio->number_PIDs_CA = 0;
    servicio->peakBitRate = 0;
    ServiciosClonados.push_back(servicio);
    return RECALCULO_OK;
}

int tRecalculo::addRec_PID(std::unique_ptr<tRec_PID>&& pid) {
    if (!pid) return ERROR_SERVICIO_PID_NO_ENCONTRADO;
    // Clones are searched before ListaServicios, so a clone sharing an SID with an original takes
    // the PID. Only the first match receives it, and that call's result is returned.
    for (const auto* lista : {&ServiciosClonados, &ListaServicios})
        for (const auto& servicio : *lista)
            if (servicio->SID == pid->SID) return servicio->addPID_AlServicio(std::move(pid));
    return ERROR_SERVICIO_PID_NO_ENCONTRADO;
}

int tRecalculo::addHomeChannel(uint16_t ONID, uint16_t TSID) {
    Rec_ONID& red = Mapa_HomeChannels.try_emplace(ONID, ONID).first->second;
    // The ONID record stays in place even when the TSID was already there and the call is refused.
    if (!red.MapRec_TSIDs.try_emplace(TSID, TSID).second) return ERROR_HOME_CHANNEL_YA_EXISTE;
    return RECALCULO_OK;
}

// ------------------------------------------------------------ the controller

std::string tRecalculo::GetMACControlador() const {
    // The first module flagged as controller in the map's iteration order wins. With none, the MAC
    // is empty and, below, the model is 0.
    for (const auto& m : Mapa_ModulosCabecera_Original)
        if (m.second.esControlador) return m.first;
    return std::string();
}

uint16_t tRecalculo::GetModeloControlador() const {
    for (const auto& m : Mapa_ModulosCabecera_Original)
        if (m.second.esControlador) return m.second.Modelo;
    return 0;
}

int tRecalculo::GetRecursoCabecera() const {
    int recurso = 0;
    // Any module of model 1 or 3 makes the result 1, and a refused model left at 99 does not
    // count.
    for (const auto& m : Mapa_ModulosCabecera_Original)
        if (m.second.Modelo == 1 || m.second.Modelo == 3) recurso = 1;
    logSys(LOG_DEBUG, "El tipo de cabecera es: %d", recurso);
    return recurso;
}

// ------------------------------------------------------------ pool queries

bool tRecalculo::Exist_Service_with_idService() const {
    // Only a positive key counts, so services filed under an idService of 0 or below are ignored.
    for (const auto& onid : Mapa_Servicios_Procesado)
        for (const auto& tsid : onid.second.MapRec_TSIDs)
            for (const auto& s : tsid.second.MapRec_Services)
                if (s.first > 0) return true;
    return false;
}

bool tRecalculo::Exist_Transcoding_Service() const {
    for (const auto& onid : Mapa_Servicios_Procesado)
        for (const auto& tsid : onid.second.MapRec_TSIDs)
            for (const auto& s : tsid.second.MapRec_Services)
                if (s.second->transcoding != 0) return true;
    return false;
}

uint16_t tRecalculo::num_servicios_procesado() const { return contarServicios(Mapa_Servicios_Procesado); }

uint16_t tRecalculo::num_servicios_original() const { return contarServicios(Mapa_Servicios_Original); }

// ------------------------------------------------------------- debug dumps

void tRecalculo::Print_Mapa_ONIDs() const { Print_Mapa_ONIDs(Mapa_Servicios_Original); }

void tRecalculo::Print_Mapa_ONIDs(const tMapaONIDs& red) const {
    int n = 1;
    // n keeps counting across TSIDs and ONIDs, so services are numbered once through the whole
    // tree.
    for (const auto& onid : red) {
        for (const auto& tsid : onid.second.MapRec_TSIDs) {
            logSys(LOG_DEBUG, "==================================================");
            logSys(LOG_DEBUG, "|| [ONID: %d |-| TSID: %d ]", onid.first, tsid.first);
            logSys(LOG_DEBUG, "==================================================");
            for (const auto& s : tsid.second.MapRec_Services) s.second->Print_Servicio(n++);
            logSys(LOG_DEBUG, "__________________________________________________");
        }
    }
}

void tRecalculo::Print_Mapa_Modulos(const tMapaModulos& modulos) const {
    for (const auto& m : modulos) m.second.Print_Modulo();
}

void tRecalculo::Print_Mapa_Modulos_original() const { Print_Mapa_Modulos(Mapa_ModulosCabecera_Original); }

void tRecalculo::Print_MapaServiciosClonados() const {
    logSys(LOG_DEBUG, "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
    logSys(LOG_DEBUG, "~~~~~~~~~~ SERVICIOS CLONADOS SIN ASIGNAR ~~~~~~~~~");
    logSys(LOG_DEBUG, "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
    int n = 1;
    for (const auto& s : ServiciosClonados) s->Print_Servicio(n++);
    logSys(LOG_DEBUG, "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
}

void tRecalculo::Print_Home_Channels() const {
    logSys(LOG_DEBUG, "$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$");
    logSys(LOG_DEBUG, "$$$$$$ Lista de Home Channels Configurados $$$$$$$$");
    logSys(LOG_DEBUG, "$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$");
    int n = 1;
    for (const auto& onid : Mapa_HomeChannels) {
        // Only the first TSID in map order is printed for each ONID, so an ONID with several home
        // channels shows one. An empty TSID map prints 0.
        const int tsid = onid.second.MapRec_TSIDs.empty() ? 0 : onid.second.MapRec_TSIDs.begin()->first;
        logSys(LOG_DEBUG, "$$ [%d] ONID: %d  --> TSID: %d", n++, onid.first, tsid);
    }
    logSys(LOG_DEBUG, "$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$$");
}

}  // namespace vornal
