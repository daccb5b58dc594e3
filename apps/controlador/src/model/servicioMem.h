// In-memory service of a module: an input service and its placement on an
// output, its names, channel numbers, PMT PID and bitrate estimates.
#ifndef CONTROLADOR_SERVICIOMEM_H
#define CONTROLADOR_SERVICIOMEM_H

#include <cstdint>
#include <string>

#include <headendcommon/si_nit.h>
#include <zvkdb/Tables.h>

namespace vornal {

class tServicioMem {
public:
    tServicioMem();
    tServicioMem(const tServicioMem&) = default;
    tServicioMem& operator=(const tServicioMem&) = default;
    virtual ~tServicioMem();

    // Takes the output row.  An empty NombreSalida becomes NombreEntrada,
    // written back to the row's database row as well.
    void cargarServicioSalida(vornaldb::tServiciosSalidaGlobal& fila);
    // Takes the input row; nuevo: the service has no output row.
    void cargarServicioEntrada(const vornaldb::tServiciosEntradaGlobal& fila, bool nuevo);
    // The two peak bitrate estimates from the service types.
    void calcularPeakBitRate();
    // The SID of the original placement of the same input service, its
    // output number in numSalida; 0 (numSalida untouched) when there is none
    // or on a fault.
    uint16_t getServicioOriginal(uint16_t& numSalida);
    // The service as the NIT and SDT builders take it.
    datos_servicios datosServicio() const;

    uint16_t idSEG = 0;
    uint16_t idSSG = 0;
    std::string MAC;
    uint16_t OSID = 0;
    uint16_t NumEntrada = 0;
    uint16_t NumSalida = 0;
    uint16_t SID = 0;
    uint16_t TipoEntrada = 0;
    uint16_t TipoSalida = 0;
    uint16_t VideoFormatEntrada = 0;
    uint16_t VideoFormatSalida = 0;
    uint16_t NombreForzado = 0;
    std::string NombreEntrada;
    std::string NombreSalida;
    std::string Proveedor;
    uint16_t OLCN = 0xFFFF;
    uint16_t SimulcastLCN = 0xFFFF;
    uint16_t LCN = 0xFFFF;
    uint16_t LCNForzado = 0;
    uint16_t Bandera = 0;  // bit 3 (8): scrambled on its input
    uint16_t Seleccionado = 0;
    uint16_t Especial = 0;
    uint16_t Descifrar = 0;
    uint16_t Transcoding = 0;
    uint16_t EstadoServicio = 0;
    uint16_t TSID = 0;  // of the input that carries it
    uint16_t ONID = 0;
    uint16_t idEG = 0;
    uint16_t Duplicado_Clonado = 0;
    uint16_t SSU = 0;
    uint16_t reservado1 = 0;
    std::string IdiomaAudio;
    std::string IdiomaOtros;
    uint16_t NumPidsCA = 0;
    uint16_t NumMaxPidsCA = 0;
    uint32_t peakBitRateEntrada = 0;
    uint32_t peakBitRateSalida = 0;
    uint8_t reservado2 = 0;
    uint16_t reservado3 = 0;
    uint16_t reservado4 = 0;
    uint16_t reservado5 = 0;
    uint16_t reservado6 = 0;
    uint16_t PMT_pid = 0;
};

}  // namespace vornal

#endif
