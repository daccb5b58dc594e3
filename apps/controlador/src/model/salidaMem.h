// In-memory output of a module: what RF and IP outputs have in common, their
// virtual interface and the output's SDT (read on record, built from the
// module's services, adopted when it changed).
#ifndef CONTROLADOR_SALIDAMEM_H
#define CONTROLADOR_SALIDAMEM_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <headendcommon/si_sdt.h>
#include <zvkdb/Tables.h>

#include "filas.h"
#include "globales.h"

namespace vornal {

class tModuloMem;

class tSalidaMem {
public:
    tSalidaMem();
    tSalidaMem(const tSalidaMem&) = delete;
    tSalidaMem& operator=(const tSalidaMem&) = delete;
    // Deletes the current SDT.
    virtual ~tSalidaMem();

    // Loads the output from its SalidasLogicasGlobal row and the row of its
    // kind's table: 1 loaded, 0 not (the output keeps what it had).
    virtual unsigned cargarSalida(const vornaldb::tSalidasLogicasGlobal& fila) = 0;
    virtual uint32_t getBitRateAuxiliar();
    // All 32 bits: rates above 65535 are common.
    virtual uint32_t getBitRateActual();
    virtual void setBitRateAuxiliar(uint32_t valor);
    virtual void setBitRateActual(uint32_t valor);
    virtual void setFrecuencia(uint32_t valor);
    virtual uint32_t getFrecuencia();
    virtual uint16_t getAnchoBanda();
    virtual uint16_t getModoOFDM();
    virtual uint16_t getModoSalidaModulacion();
    virtual uint16_t getIntervaloGuarda();
    virtual uint16_t getConstelacion();
    virtual uint16_t getCodeRate();
    virtual uint16_t getEspectroSalida();
    virtual uint16_t getSymbolRate();
    virtual uint16_t getModoSalidaRF();
    virtual uint16_t getSymbolRateSalida();
    virtual std::string getProtocolo();
    virtual uint16_t getIdSAPGroupGlobal();
    virtual uint16_t getProtocol();
    virtual uint16_t getQoS();
    virtual uint32_t getBitRate();
    virtual std::string getIPAddressDest();
    virtual uint16_t getIPPortDest();
    virtual uint16_t getActivo();

    // Takes the output's first run of sections from the headend's SDT file
    // as the current SDT and its version as versionSDT.  A missing file or
    // one without the output's sections changes nothing.
    void cargarSDT();
    // With flagGenerarSDT raised: builds the SDT of the module's services
    // selected for this output and adopts it when it differs from the
    // current one, with the next version.  1 adopted, 0 not.
    uint8_t generarSDT(uint16_t modoScrambling);
    // The current SDT's sections appended as SDT actual / SDT other; nothing
    // without a current SDT.
    void getSDT(std::vector<char>& datos);
    void getSDTOther(std::vector<char>& datos);

    std::unique_ptr<tSDT> sdtActual;
    uint16_t idSalida = 0;                // fk_idSalidasLogicas: output number on the module
    uint16_t idSalidasLogicasGlobal = 0;  // key of the SalidasLogicasGlobal row
    uint16_t TSID = 0;
    uint16_t ONID = 0;
    uint16_t tipoSalida = 0;  // 1 RF; 2 and 3 IP
    uint16_t activo = 0;
    uint8_t flagGenerarNIT = 1;
    uint8_t flagGenerarSDT = 1;
    uint8_t versionSDT = 0;
    tModuloMem* modulo = nullptr;  // the owning module, not owned

protected:
    // The load shared by both kinds: the configuration rows (class Config) of
    // the logical output, the first handed to asignar, then the SDT on
    // record.  archivo names the kind's source in the fault line; sinFila is
    // its line for a missing configuration row.
    template <class Config, class Asignar>
    unsigned cargarConFila(const vornaldb::tSalidasLogicasGlobal& fila, const char* archivo, const char* sinFila,
                           Asignar asignar);
    // Raises flagGenerarSDT when the row's ONID or TSID differ, then takes
    // the six values of the SalidasLogicasGlobal row.
    void asignarSalidaLogica(const vornaldb::tSalidasLogicasGlobal& fila);

private:
    static unsigned falloBD(vornaldb::CDB* bd, const char* archivo, int linea);
};

template <class Config, class Asignar>
unsigned tSalidaMem::cargarConFila(const vornaldb::tSalidasLogicasGlobal& fila, const char* archivo,
                                   const char* sinFila, Asignar asignar) {
    const uint16_t clave = static_cast<uint16_t>(enteroColumna(fila.idSalidasLogicasGlobal));
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) return falloBD(bd, archivo, __LINE__);
    std::unique_ptr<std::vector<Config*>, void (*)(std::vector<Config*>*)> filas(
        Config::selectByFk_idSalidasLogicasGlobal(bd, clave), &Config::freeVector);
    if (bd->fault || filas == nullptr) return falloBD(bd, archivo, __LINE__);
    if (filas->empty()) {
        logMascara(MASCARA_INFO, LOG_ERR, sinFila, clave);
        return 0;
    }
    asignar(*filas->front());
    cargarSDT();
    return 1;
}

}  // namespace vornal

#endif
