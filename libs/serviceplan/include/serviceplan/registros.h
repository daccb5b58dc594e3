// Records of the service plan: PIDs, services, module inputs, outputs and modules, and the network map.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace vornal {

class tRec_Servicio;
class tRec_Entrada;
class tRec_Salida;
class tRec_Modulo;

// Services are shared between the service list, the transport-stream
// entries, the inputs and outputs of the modules and the working copies.
using tServicioPtr = std::shared_ptr<tRec_Servicio>;
// Services by idService (equal keys in filing order).
using tMapaServicios = std::multimap<int32_t, tServicioPtr>;
using tListaServicios = std::list<tServicioPtr>;

// One elementary stream of a service.
class tRec_PID {
public:
    int32_t idPSG = 0;
    uint16_t Tipo = 0;         // stored unchanged
    uint16_t CodigoAudio = 0;  // stored unchanged
    uint16_t CodigoStream = 0; // stored unchanged
    std::string AudioCode;     // language code
    uint16_t Orden = 0;
    uint16_t SID = 0;          // service the PID belongs to
    tRec_Servicio* servicio = nullptr;  // owner, set when filed in a service

    tRec_PID() = default;
    tRec_PID(int32_t idPSG, uint16_t Tipo, uint16_t CodigoAudio, uint16_t CodigoStream,
             const std::string& AudioCode, uint16_t Orden, uint16_t SID);

    void Print_PID(int n) const;
};

// One service to place.
class tRec_Servicio {
public:
    int32_t idService = 0;
    uint16_t OSID = 0;
    uint16_t SID = 0;
    uint16_t LCN = 0;
    uint16_t LCNForzado = 0;        // stored unchanged
    uint16_t SimulcastLCN = 0;
    uint16_t Descifrar = 0;
    uint16_t number_PIDs_CA = 0;
    uint16_t max_PIDs_CA = 0;
    uint32_t peakBitRate = 0;
    uint32_t videoPeakBitRate = 0;
    uint16_t Tipo = 0;
    uint16_t VideoFormat = 0;       // 4 is HD for the transcoding limits
    uint16_t VideoFormatSalida = 0; // stored unchanged
    std::string NombreEntrada;
    std::string NombreSalida;
    uint16_t NombreForzado = 0;
    uint16_t transcoding = 0;
    uint16_t ClaseDescifrado = 0;   // stored unchanged
    uint16_t satId = 0;
    uint16_t ONID = 0;
    uint16_t TSID = 0;
    uint16_t Parent_SID = 0;        // SID of the parent for a clone, else 0
    tRec_Entrada* entrada = nullptr;  // set by addServicioALaEntrada
    tRec_Salida* salida = nullptr;    // set by addServicioALaSalida
    std::map<int32_t, std::unique_ptr<tRec_PID>> MapaPIDs;

    tRec_Servicio() = default;
    // Ordinary service.
    tRec_Servicio(uint16_t OSID, uint16_t SID, int32_t idService, uint16_t LCNForzado,
                  uint16_t SimulcastLCN, uint16_t Descifrar, uint16_t number_PIDs_CA,
                  uint16_t max_PIDs_CA, uint32_t videoPeakBitRate, uint32_t peakBitRate,
                  uint16_t Tipo, uint16_t VideoFormat, uint16_t VideoFormatSalida,
                  const std::string& NombreEntrada, const std::string& NombreSalida,
                  uint16_t NombreForzado, uint16_t transcoding, uint16_t ONID, uint16_t TSID,
                  uint16_t ClaseDescifrado, uint16_t satId);
    // Clone of another service (its parent's SID in Parent_SID).
    tRec_Servicio(uint16_t OSID, uint16_t SID, int32_t idService, uint16_t LCNForzado,
                  uint16_t SimulcastLCN, uint16_t Descifrar, uint16_t Tipo, uint16_t VideoFormat,
                  uint16_t VideoFormatSalida, const std::string& NombreEntrada,
                  const std::string& NombreSalida, uint32_t videoPeakBitRate,
                  uint16_t NombreForzado, uint16_t transcoding, uint16_t ONID, uint16_t TSID,
                  uint16_t ClaseDescifrado, uint16_t Parent_SID, uint16_t satId);
    tRec_Servicio(const tRec_Servicio&) = delete;
    tRec_Servicio& operator=(const tRec_Servicio&) = delete;

    // Takes the PID; a PID whose idPSG is already filed is dropped.  1.
    int addPID_AlServicio(std::unique_ptr<tRec_PID>&& pid);

    void Print_Servicio(int n) const;
    void Print_MapaPIDs() const;
};

// One input of a module: it receives one transport stream (ONID, TSID).
class tRec_Entrada {
public:
    uint16_t NumEntrada = 0;
    uint16_t ONID = 0;
    uint16_t TSID = 0;
    tRec_Modulo* modulo = nullptr;
    tMapaServicios MapaServicios;

    explicit tRec_Entrada(uint16_t NumEntrada = 0) : NumEntrada(NumEntrada) {}

    int confEntrada(uint16_t tsid, uint16_t onid);
    uint16_t getSatIdfromService() const;
    int addServicioALaEntrada(const tServicioPtr& servicio);
    int DeleteServicioALaEntrada(const tServicioPtr& servicio);

    void Print_Entrada() const;
    void Print_Info_Entrada() const;
};

// One output of a module: a multiplex with a maximum bitrate.
class tRec_Salida {
public:
    uint16_t NumSalida = 0;
    uint32_t BitRateActual = 0;
    uint32_t BitRateMax = 0;
    uint32_t NumServiciosMax = 0;
    uint32_t NumServicios = 0;
    tRec_Modulo* modulo = nullptr;
    tMapaServicios MapaServicios;

    explicit tRec_Salida(uint16_t NumSalida = 0, uint32_t NumServiciosMax = 0)
        : NumSalida(NumSalida), NumServiciosMax(NumServiciosMax) {}

    int confSalida(uint32_t bitrate);
    int addServicioALaSalida(const tServicioPtr& servicio);
    int DeleteServicioALaSalida(const tServicioPtr& servicio);

    void Print_Salida() const;
    void Print_Info_Salida() const;
};

// One module.  Copies keep their inputs and outputs referring to the copy.
class tRec_Modulo {
public:
    std::string MAC = "XX:XX:XX:XX:XX";
    bool esControlador = false;
    uint16_t Modelo = 99;  // 99: not configured
    uint16_t PIDsModulo = 0;
    uint16_t PIDsModuloMax = 0;
    uint16_t SD_MAX_Transcoding = 0;
    uint16_t SD_Transcoding = 0;
    uint16_t HD_MAX_Transcoding = 0;
    uint16_t HD_Transcoding = 0;
    uint16_t Clon_MAX_Transcoding = 0;
    uint16_t Clon_Transcoding = 0;
    std::map<uint16_t, tRec_Entrada> mapEntradas;
    std::map<uint32_t, tRec_Salida> mapSalidas;

    tRec_Modulo() = default;
    explicit tRec_Modulo(const std::string& MAC) : MAC(MAC) {}
    tRec_Modulo(const std::string& MAC, bool esControlador) : MAC(MAC), esControlador(esControlador) {}
    tRec_Modulo(const tRec_Modulo& otro);
    tRec_Modulo(tRec_Modulo&& otro) noexcept;
    tRec_Modulo& operator=(const tRec_Modulo& otro);
    tRec_Modulo& operator=(tRec_Modulo&& otro) noexcept;

    int configurarModelo(uint16_t Modelo, uint16_t entradas, uint16_t salidas, uint16_t PIDsModuloMax);
    int addService(const tServicioPtr& servicio, uint16_t numEntrada, uint32_t numSalida);
    int deleteService(const tServicioPtr& servicio, uint16_t numEntrada, uint32_t numSalida);

    void Print_Modulo() const;
    void Print_Info_Modulo() const;
    void Print_MapaEntradas() const;
    void Print_MapaSalidas() const;

private:
    void reenlazar();  // inputs and outputs refer to this object
};

using tMapaModulos = std::map<std::string, tRec_Modulo>;

// A transport stream of the network map and its services.
class Rec_TSID {
public:
    uint16_t TSID = 0;
    tMapaServicios MapRec_Services;
    explicit Rec_TSID(uint16_t TSID = 0) : TSID(TSID) {}
};

// A network of the network map and its transport streams.
class Rec_ONID {
public:
    uint16_t ONID = 0;
    std::map<uint16_t, Rec_TSID> MapRec_TSIDs;
    explicit Rec_ONID(uint16_t ONID = 0) : ONID(ONID) {}
};

using tMapaONIDs = std::map<uint16_t, Rec_ONID>;

}  // namespace vornal
