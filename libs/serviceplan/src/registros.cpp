// Records of the service plan: constructors, filing and removal of services, and their debug dumps.
#include "serviceplan/registros.h"

#include <syslog.h>

#include <utility>

#include "mapa_servicios.h"
#include "platform/log.h"

namespace vornal {

namespace {

// Prefix that frames every debug line the records below print.
const char* const MARCO = "||";

}  // namespace

// ---------------------------------------------------------------- tRec_PID

tRec_PID::tRec_PID(int32_t idPSG, uint16_t Tipo, uint16_t CodigoAudio, uint16_t CodigoStream,
                   const std::string& AudioCode, uint16_t Orden, uint16_t SID)
    : idPSG(idPSG), Tipo(Tipo), CodigoAudio(CodigoAudio), CodigoStream(CodigoStream),
      AudioCode(AudioCode), Orden(Orden), SID(SID) {}

void tRec_PID::Print_PID(int n) const {
    logSys(LOG_DEBUG, "%s      [ -%d- ]", MARCO, n);
    logSys(LOG_DEBUG, "%s      idPSG: %d  --> Orden:%d --> AudioCode: %s", MARCO, idPSG, Orden,
           AudioCode.c_str());
}

// ----------------------------------------------------------- tRec_Servicio

tRec_Servicio::tRec_Servicio(uint16_t OSID, uint16_t SID, int32_t idService, uint16_t LCNForzado,
                             uint16_t SimulcastLCN, uint16_t Descifrar, uint16_t number_PIDs_CA,
                             uint16_t max_PIDs_CA, uint32_t videoPeakBitRate, uint32_t peakBitRate,
                             uint16_t Tipo, uint16_t VideoFormat, uint16_t VideoFormatSalida,
                             const std::string& NombreEntrada, const std::string& NombreSalida,
                             uint16_t NombreForzado, uint16_t transcoding, uint16_t ONID,
                             uint16_t TSID, uint16_t ClaseDescifrado, uint16_t satId)
    : idService(idService), OSID(OSID), SID(SID), LCN(static_cast<uint16_t>(idService)),
      LCNForzado(LCNForzado), SimulcastLCN(SimulcastLCN), Descifrar(Descifrar),
      number_PIDs_CA(number_PIDs_CA), max_PIDs_CA(max_PIDs_CA), peakBitRate(peakBitRate),
      videoPeakBitRate(videoPeakBitRate), Tipo(Tipo), VideoFormat(VideoFormat),
      VideoFormatSalida(VideoFormatSalida), NombreEntrada(NombreEntrada),
      NombreSalida(NombreSalida), NombreForzado(NombreForzado), transcoding(transcoding),
      ClaseDescifrado(ClaseDescifrado), satId(satId), ONID(ONID), TSID(TSID) {}

// Unlike the first constructor, this one takes Parent_SID and leaves number_PIDs_CA, max_PIDs_CA
// and peakBitRate at their declared defaults. Both set LCN from idService cut to 16 bits.
tRec_Servicio::tRec_Servicio(uint16_t OSID, uint16_t SID, int32_t idService, uint16_t LCNForzado,
                             uint16_t SimulcastLCN, uint16_t Descifrar, uint16_t Tipo,
                             uint16_t VideoFormat, uint16_t VideoFormatSalida,
                             const std::string& NombreEntrada, const std::string& NombreSalida,
                             uint32_t videoPeakBitRate, uint16_t NombreForzado,
                             uint16_t transcoding, uint16_t ONID, uint16_t TSID,
                             uint16_t ClaseDescifrado, uint16_t Parent_SID, uint16_t satId)
    : idService(idService), OSID(OSID), SID(SID), LCN(static_cast<uint16_t>(idService)),
      LCNForzado(LCNForzado), SimulcastLCN(SimulcastLCN), Descifrar(Descifrar),
      videoPeakBitRate(videoPeakBitRate), Tipo(Tipo), VideoFormat(VideoFormat),
      VideoFormatSalida(VideoFormatSalida), NombreEntrada(NombreEntrada),
      NombreSalida(NombreSalida), NombreForzado(NombreForzado), transcoding(transcoding),
      ClaseDescifrado(ClaseDescifrado), satId(satId), ONID(ONID), TSID(TSID),
      Parent_SID(Parent_SID) {}

int tRec_Servicio::addPID_AlServicio(std::unique_ptr<tRec_PID>&& pid) {
    // The PID is taken over even when it is then discarded. A null pointer, or an idPSG already in
    // MapaPIDs, leaves the map as it was, and the unused PID is destroyed when propio goes out of
    // scope. The call always logs and returns 1, so callers cannot tell a dropped PID from a filed
    // one.
    std::unique_ptr<tRec_PID> propio = std::move(pid);
    if (propio) {
        // The back pointer is set before filing, so every PID in MapaPIDs points at the service
        // holding it.
        propio->servicio = this;
        const int32_t clave = propio->idPSG;
        if (MapaPIDs.find(clave) == MapaPIDs.end()) MapaPIDs.emplace(clave, std::move(propio));
    }
    logSys(LOG_DEBUG, "Añadimos PID al servicio %i", SID);
    return 1;
}

void tRec_Servicio::Print_Servicio(int n) const {
    // A non-zero Parent_SID marks a clone in the header line.
    if (Parent_SID != 0)
        logSys(LOG_DEBUG, "%s  [ -%d- ] ---> Parent_SID: %d", MARCO, n, Parent_SID);
    else
        logSys(LOG_DEBUG, "%s  [ -%d- ]", MARCO, n);
    if (transcoding == 1) logSys(LOG_DEBUG, "%s  TRANSCODING ACTIVADO", MARCO);
    logSys(LOG_DEBUG, "%s  NombreEntrada: %s --> NombreSalida: %s --> NombreForzado: %d --> Tipo: %d --> VideoFormat: %d",
           MARCO, NombreEntrada.c_str(), NombreSalida.c_str(), NombreForzado, Tipo, VideoFormat);
    logSys(LOG_DEBUG, "%s  idService: %d --> OSID: %d --> SID: %d", MARCO, idService, OSID, SID);
    logSys(LOG_DEBUG, "%s  Descifrar: %d --> number_PIDs_CA: %d / max_PIDs_CA: %d --> LCN: %d --> SimulcastLCN: %d --> peakBitRate: %u",
           MARCO, Descifrar, number_PIDs_CA, max_PIDs_CA, LCN, SimulcastLCN, peakBitRate);
    logSys(LOG_DEBUG, "%s  videoPeakBitRate: %u", MARCO, videoPeakBitRate);
    Print_MapaPIDs();
}

void tRec_Servicio::Print_MapaPIDs() const {
    logSys(LOG_DEBUG, "%s    PIDs Bloqueados", MARCO);
    int n = 1;
    for (const auto& pid : MapaPIDs) pid.second->Print_PID(n++);
}

// ------------------------------------------------------------ tRec_Entrada

int tRec_Entrada::confEntrada(uint16_t tsid, uint16_t onid) {
    // Only records the transport stream identity; services already filed on the input are not
    // checked against it.
    TSID = tsid;
    ONID = onid;
    return 1;
}

uint16_t tRec_Entrada::getSatIdfromService() const {
    // The satellite of the first service in MapaServicios order stands for the whole input; an
    // empty input gives 0.
    return MapaServicios.empty() ? 0 : MapaServicios.begin()->second->satId;
}

int tRec_Entrada::addServicioALaEntrada(const tServicioPtr& servicio) {
    if (!servicio) return 0;
    // The service is filed under its idService, and its entrada is set to this input whatever it
    // pointed at before.
    MapaServicios.emplace(servicio->idService, servicio);
    servicio->entrada = this;
    return 1;
}

int tRec_Entrada::DeleteServicioALaEntrada(const tServicioPtr& servicio) {
    // quitarServicio is given both the key and the pointer. A null service or a false result gives
    // -400 and leaves the back pointer alone.
    if (!servicio || !serviceplan::quitarServicio(MapaServicios, servicio->idService, servicio)) return -400;
    // The back pointer is cleared only when it still names this input, so a service since filed on
    // another input keeps that link.
    if (servicio->entrada == this) servicio->entrada = nullptr;
    return 1;
}

void tRec_Entrada::Print_Entrada() const {
    logSys(LOG_DEBUG, "%s [ENTRADA %d] TSID: %d  --> ONID:%d", MARCO, NumEntrada, TSID, ONID);
    int n = 1;
    for (const auto& s : MapaServicios) s.second->Print_Servicio(n++);
}

void tRec_Entrada::Print_Info_Entrada() const {
    logSys(LOG_DEBUG, "%s [ENTRADA %d] TSID: %d  --> ONID:%d  --> Servicios: %zu", MARCO,
           NumEntrada, TSID, ONID, MapaServicios.size());
}

// ------------------------------------------------------------- tRec_Salida

int tRec_Salida::confSalida(uint32_t bitrate) {
    BitRateMax = bitrate;
    return 1;
}

int tRec_Salida::addServicioALaSalida(const tServicioPtr& servicio) {
    if (!servicio) return 0;
    MapaServicios.emplace(servicio->idService, servicio);
    // BitRateActual grows by the service's peak bitrate. Clones that addRec_Servicio matched to a
    // parent carry 0, so they add nothing.
    BitRateActual += servicio->peakBitRate;
    servicio->salida = this;
    return 1;
}

int tRec_Salida::DeleteServicioALaSalida(const tServicioPtr& servicio) {
    if (!servicio || !serviceplan::quitarServicio(MapaServicios, servicio->idService, servicio)) return -300;
    if (servicio->salida == this) servicio->salida = nullptr;
    // The subtraction stops at 0: with BitRateActual at 100 and a peak of 300, the output is left
    // at 0 instead of wrapping.
    BitRateActual = BitRateActual >= servicio->peakBitRate ? BitRateActual - servicio->peakBitRate : 0;
    return 1;
}

void tRec_Salida::Print_Salida() const {
    logSys(LOG_DEBUG, "%s [SALIDA %d] BitRateMax: %u  --> BitRate Actual:%u", MARCO, NumSalida,
           BitRateMax, BitRateActual);
    int n = 1;
    for (const auto& s : MapaServicios) s.second->Print_Servicio(n++);
}

void tRec_Salida::Print_Info_Salida() const {
    logSys(LOG_DEBUG, "%s [SALIDA %d] BitRateMax: %u  --> BitRate Actual:%u  --> Servicios: %u/%u",
           MARCO, NumSalida, BitRateMax, BitRateActual, NumServicios, NumServiciosMax);
}

// ------------------------------------------------------------- tRec_Modulo

tRec_Modulo::tRec_Modulo(const tRec_Modulo& otro)
    : MAC(otro.MAC), esControlador(otro.esControlador), Modelo(otro.Modelo),
      PIDsModulo(otro.PIDsModulo), PIDsModuloMax(otro.PIDsModuloMax),
      SD_MAX_Transcoding(otro.SD_MAX_Transcoding), SD_Transcoding(otro.SD_Transcoding),
      HD_MAX_Transcoding(otro.HD_MAX_Transcoding), HD_Transcoding(otro.HD_Transcoding),
      Clon_MAX_Transcoding(otro.Clon_MAX_Transcoding), Clon_Transcoding(otro.Clon_Transcoding),
      mapEntradas(otro.mapEntradas), mapSalidas(otro.mapSalidas) {
    // The copied inputs and outputs still point at otro until reenlazar points them at this
    // object.
    reenlazar();
}

tRec_Modulo::tRec_Modulo(tRec_Modulo&& otro) noexcept
    : MAC(std::move(otro.MAC)), esControlador(otro.esControlador), Modelo(otro.Modelo),
      PIDsModulo(otro.PIDsModulo), PIDsModuloMax(otro.PIDsModuloMax),
      SD_MAX_Transcoding(otro.SD_MAX_Transcoding), SD_Transcoding(otro.SD_Transcoding),
      HD_MAX_Transcoding(otro.HD_MAX_Transcoding), HD_Transcoding(otro.HD_Transcoding),
      Clon_MAX_Transcoding(otro.Clon_MAX_Transcoding), Clon_Transcoding(otro.Clon_Transcoding),
      mapEntradas(std::move(otro.mapEntradas)), mapSalidas(std::move(otro.mapSalidas)) {
    // After the moves, the inputs and outputs still name the moved-from module until reenlazar
    // resets them.
    reenlazar();
}

tRec_Modulo& tRec_Modulo::operator=(const tRec_Modulo& otro) {
    if (this != &otro) {
        // The copy constructor relinks to copia, and the move assignment then relinks to this
        // object, so the final links are correct.
        tRec_Modulo copia(otro);
        *this = std::move(copia);
    }
    return *this;
}

tRec_Modulo& tRec_Modulo::operator=(tRec_Modulo&& otro) noexcept {
    if (this != &otro) {
        MAC = std::move(otro.MAC);
        esControlador = otro.esControlador;
        Modelo = otro.Modelo;
        PIDsModulo = otro.PIDsModulo;
        PIDsModuloMax = otro.PIDsModuloMax;
        SD_MAX_Transcoding = otro.SD_MAX_Transcoding;
        SD_Transcoding = otro.SD_Transcoding;
        HD_MAX_Transcoding = otro.HD_MAX_Transcoding;
        HD_Transcoding = otro.HD_Transcoding;
        Clon_MAX_Transcoding = otro.Clon_MAX_Transcoding;
        Clon_Transcoding = otro.Clon_Transcoding;
        mapEntradas = std::move(otro.mapEntradas);
        mapSalidas = std::move(otro.mapSalidas);
        // The maps moved in carry back pointers to otro, so the relinking must come after the
        // moves.
        reenlazar();
    }
    return *this;
}

// Every tRec_Entrada and tRec_Salida keeps a modulo pointer. Each copy, move or assignment of a
// module ends here, or those pointers would still name the old object.
void tRec_Modulo::reenlazar() {
    for (auto& e : mapEntradas) e.second.modulo = this;
    for (auto& s : mapSalidas) s.second.modulo = this;
}

int tRec_Modulo::configurarModelo(uint16_t modelo, uint16_t entradas, uint16_t salidas,
                                  uint16_t pidsMax) {
    // A module can be configured only while Modelo still holds 99, and only with model 3. Both
    // -201 and -202 leave it unchanged.
    if (Modelo != 99) return -201;
    if (modelo != 3) return -202;
    Modelo = 3;
    // Inputs are numbered from 1 to entradas. The n != 0 test ends the loop when n wraps past
    // 65535, which happens when entradas is 65535.
    for (uint16_t n = 1; n <= entradas && n != 0; ++n) {
        tRec_Entrada entrada(n);
        entrada.modulo = this;
        mapEntradas.emplace(n, std::move(entrada));
    }
    Print_MapaEntradas();
    // The output counter is 32 bits wide, so it can pass 65535 and the loop still ends. Each
    // output is built from its number and 512.
    for (uint32_t n = 1; n <= salidas; ++n) {
        tRec_Salida salida(static_cast<uint16_t>(n), 512);
        salida.modulo = this;
        mapSalidas.emplace(n, std::move(salida));
    }
    Print_MapaSalidas();
    // The transcoding counters in use start at 0; their maxima are not set here.
    PIDsModuloMax = pidsMax;
    SD_Transcoding = 0;
    HD_Transcoding = 0;
    Clon_Transcoding = 0;
    return 1;
}

int tRec_Modulo::addService(const tServicioPtr& servicio, uint16_t numEntrada, uint32_t numSalida) {
    auto entrada = mapEntradas.find(numEntrada);
    if (entrada == mapEntradas.end()) return -203;
    // The input is filled before the output is looked up. An unknown output therefore returns -204
    // with the service already on the input and PIDsModulo unchanged.
    if (entrada->second.addServicioALaEntrada(servicio) != 1) return 0;
    auto salida = mapSalidas.find(numSalida);
    if (salida == mapSalidas.end()) return -204;
    salida->second.addServicioALaSalida(servicio);
    // Module PID use grows by the service's CA PID count; clones matched to a parent add 0.
    PIDsModulo = static_cast<uint16_t>(PIDsModulo + servicio->number_PIDs_CA);
    return 1;
}

int tRec_Modulo::deleteService(const tServicioPtr& servicio, uint16_t numEntrada,
                               uint32_t numSalida) {
    auto entrada = mapEntradas.find(numEntrada);
    if (entrada == mapEntradas.end()) return -203;
    // Each step stops at its first failure, so a failed input removal returns 0 before the output
    // is touched.
    if (entrada->second.DeleteServicioALaEntrada(servicio) != 1) return 0;
    auto salida = mapSalidas.find(numSalida);
    if (salida == mapSalidas.end()) return -204;
    if (salida->second.DeleteServicioALaSalida(servicio) != 1) return 0;
    // PIDsModulo stops at 0 instead of wrapping when the service carries more CA PIDs than are
    // counted.
    PIDsModulo = PIDsModulo >= servicio->number_PIDs_CA
                     ? static_cast<uint16_t>(PIDsModulo - servicio->number_PIDs_CA) : 0;
    return 1;
}

void tRec_Modulo::Print_Modulo() const {
    logSys(LOG_DEBUG, "%s [ MAC: %s ]  --> Modelo:%d", MARCO, MAC.c_str(), Modelo);
    logSys(LOG_DEBUG, "%s PID_Max:%d  --> PIDs Actual:%d", MARCO, PIDsModuloMax, PIDsModulo);
    logSys(LOG_DEBUG, "%s Nº Entradas: %zu  --> Nº Salidas %zu", MARCO, mapEntradas.size(),
           mapSalidas.size());
    // The full dump prints each service once for every input and once for every output holding it.
    for (const auto& e : mapEntradas) e.second.Print_Entrada();
    for (const auto& s : mapSalidas) s.second.Print_Salida();
}

void tRec_Modulo::Print_Info_Modulo() const {
    logSys(LOG_DEBUG, "%s [ MAC: %s ]  --> Modelo:%d  --> PID_Max:%d  --> PIDs Actual:%d  --> Nº Entradas: %zu  --> Nº Salidas %zu",
           MARCO, MAC.c_str(), Modelo, PIDsModuloMax, PIDsModulo, mapEntradas.size(),
           mapSalidas.size());
}

// Prints one summary line per input, without their services.
void tRec_Modulo::Print_MapaEntradas() const {
    for (const auto& e : mapEntradas) e.second.Print_Info_Entrada();
}

void tRec_Modulo::Print_MapaSalidas() const {
    for (const auto& s : mapSalidas) s.second.Print_Info_Salida();
}

}  // namespace vornal
