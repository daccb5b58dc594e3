// The customer's headend: its installation data, defaults, identification
// member, channel mappings and installation photos.
#ifndef CONTROLADOR_CABECERA_QUORVIA_H
#define CONTROLADOR_CABECERA_QUORVIA_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "headend/cabecera.h"

namespace vornal {

// An instant of the channel-mapping dates: nanoseconds of the system clock
// since 1970-01-01 00:00:00 UTC; 0 stands for no date.
using FechaCM = std::chrono::system_clock::time_point;

class tCabeceraQuorvia : public tCabecera {
public:
    tCabeceraQuorvia();
    int getTipoCabecera() override { return 7; }
    int getModoEntradaMaster() override { return 3; }
    int getAtenuacionMaster() override { return 30; }
    // The venue's default network; 1, or 0 on a fault (rolled back).
    int crearRedPorDefecto(vornaldb::tRedesCabecera& fila) override;
    // The time-zone settings and the two satellite presets, replacing every
    // DiSEqCGlobal row; 1, or 0 on a fault.
    int crearDiSEqCPorDefecto() override;
    // Reads venue, state and installer id and follows their changes.
    void checkDatosInstalacion() override;
    // The channel-mapping step, then the photo step.
    void comunicacionPHSCabecera() override;
    // Sets "quorvia" to the four identification settings.
    void generarJSONIdentificacion(std::map<std::string, nlohmann::json>& miembros) override;

    void comunicacionChannelMappings();
    void comunicacionFotosInstalacion();
    // What a channel-mapping reply with that code and body does to the cycle.
    void tratarRespuestaChannelMappings(int codigo, const std::string& cuerpo);
    // What a photo upload's reply does to its attempts.
    void tratarRespuestaFotos(int codigo, const std::string& cuerpo);
    // Keeps the checked mappings of a reply: 1 stored with their date, 0 not
    // newer than the stored ones, -1 not kept (fault, date not saved).
    int guardarChannelMappings(const nlohmann::json& mappings, FechaCM recibida);
    // The stored mappings' date (UTC), 0 without a row or a readable date.
    FechaCM leerFechaChannelMappings();
    // 1 when the date was written to its Versiones row, 0 otherwise.
    int guardarFechaChannelMappings(FechaCM fecha);

    uint8_t intentosFotos = 30;
    uint8_t intentosCM = 0;
    std::atomic<bool> datosInstalacionNuevos{false};
    std::atomic<bool> datosInstalacionCambiados{false};
    bool datosInstalacionOk = false;
    std::string ultimoVenue, ultimoState, ultimoInstallerId;

private:
    // The setting's text, "" when it is missing or unreadable.
    std::string ajuste(const std::string& nombre);
};

// A reply date "%FT%T" in local time as an instant; 0 when it does not match.
FechaCM fechaLocalCM(const std::string& texto);

}  // namespace vornal

#endif
