// In-memory service: loads from the output and input rows, peak bitrate
// estimates and the lookup of the original placement.
#include "servicioMem.h"

#include <memory>

#include <constants/platform.h>
#include <zvkdb/DbLog.h>

#include "filas.h"
#include "globales.h"

namespace vornal {

namespace {

// Peak bitrate estimate of a DVB service type, in the unit of the outputs'
// bitrates; 0 for a type outside 1 to 27.
uint32_t peakBitRate(uint16_t tipo) {
    // 7000 is for DVB SD television, its NVOD forms and the advanced-codec SD ones; 384 for the
    // radio types 0x02, 0x07 and 0x0A; 14000 for the HD types 0x19 to 0x1B. E.g. type 0x19 gives
    // 14000, type 0x03 gives 0.
    switch (tipo) {
        case 0x01: case 0x04: case 0x05: case 0x16: case 0x17: case 0x18:
            return 7000;
        case 0x02: case 0x07: case 0x0A:
            return 384;
        case 0x19: case 0x1A: case 0x1B:
            return 14000;
        default:
            return 0;
    }
}

// The estimate of a transcoded service on its output.
const uint32_t PEAK_TRANSCODING = 7000;

// Keeps the low 16 bits of the column's integer.
uint16_t u16(const vornaldb::tSqlite2parent& columna) { return static_cast<uint16_t>(enteroColumna(columna)); }

}  // namespace

// Both languages start as the undefined-language text until a row supplies them.
tServicioMem::tServicioMem() : IdiomaAudio(TEXT_UNDEFINED_LANGUAGE), IdiomaOtros(TEXT_UNDEFINED_LANGUAGE) {}

tServicioMem::~tServicioMem() = default;

// Transcoding and Bandera are not in this row, so the peak estimate at the end uses TipoSalida
// from here and whatever TipoEntrada and Transcoding already hold.
void tServicioMem::cargarServicioSalida(vornaldb::tServiciosSalidaGlobal& fila) {
    idSSG = u16(fila.idSSG);
    SID = u16(fila.SID);
    OSID = u16(fila.OSID);
    NumEntrada = u16(fila.fk_idEntrada);
    LCN = u16(fila.LCN);
    OLCN = u16(fila.OLCN);
    LCNForzado = u16(fila.LCNForzado);
    SimulcastLCN = u16(fila.SimulcastLCN);
    Duplicado_Clonado = u16(fila.DuplicadoClonado);
    NumSalida = u16(fila.fk_idSalidasLogicas);
    TipoSalida = u16(fila.Tipo);
    VideoFormatSalida = u16(fila.VideoFormat);
    Seleccionado = u16(fila.Seleccionado);
    Descifrar = u16(fila.Descifrar);
    NombreForzado = u16(fila.NombreForzado);
    SSU = u16(fila.SSU);
    PMT_pid = u16(fila.PMT_pid);
    MAC = textoColumna(fila.MAC);
    NombreEntrada = textoColumna(fila.NombreEntrada);
    NombreSalida = textoColumna(fila.NombreSalida);
    IdiomaAudio = textoColumna(fila.IdiomaAudio);
    IdiomaOtros = textoColumna(fila.IdiomaOtros);

    // An empty output name takes the input name, in the row too.
    if (NombreSalida.empty()) {
        // The row is changed and written back, and memory takes the input name even when no write
        // could be made; a failed write is only logged.
        fila.setValue("NombreSalida", NombreEntrada.c_str(), true);
        vornaldb::CDB* bd = bdConfigGlobal.get();
        if (bd == nullptr) {
            logMascara(MASCARA_ERRORES, LOG_ERR,
                       "Imposible escribir el nombre del servicio %i: base de datos de configuracion no abierta", idSSG);
        } else {
            fila.update(bd);
            if (bd->fault && logActivo(MASCARA_ERRORES))
                vornaldb::logDatabaseError(4, bd->faultCode, __FILE__, __LINE__);
        }
        NombreSalida = NombreEntrada;
    }
    calcularPeakBitRate();
}

void tServicioMem::cargarServicioEntrada(const vornaldb::tServiciosEntradaGlobal& fila, bool nuevo) {
    // An existing placement takes the input's current name unless NombreForzado, loaded from the
    // output row, pins it, so cargarServicioSalida must have run first.
    if (!nuevo && NombreForzado == 0) NombreSalida = textoColumna(fila.Nombre);
    // A new service has no output row, so its OSID, OLCN and MAC come from the input row.
    if (nuevo) {
        OSID = u16(fila.OSID);
        OLCN = u16(fila.OLCN);
        MAC = textoColumna(fila.MAC);
    }
    idSEG = u16(fila.idSEG);
    TipoEntrada = u16(fila.Tipo);
    VideoFormatEntrada = u16(fila.VideoFormat);
    NumEntrada = u16(fila.fk_idEntrada);
    SimulcastLCN = u16(fila.SimulcastLCN);
    Bandera = u16(fila.Bandera);
    EstadoServicio = u16(fila.EstadoServicio);
    NumPidsCA = u16(fila.numPIDsCA);
    NumMaxPidsCA = u16(fila.numMaxPIDsCA);
    NombreEntrada = textoColumna(fila.Nombre);
    Proveedor = textoColumna(fila.Proveedor);
    calcularPeakBitRate();
}

// A nonzero Transcoding overrides the output type, e.g. a radio service, 384 on its input, is
// estimated at 7000 on its output.
void tServicioMem::calcularPeakBitRate() {
    peakBitRateEntrada = peakBitRate(TipoEntrada);
    peakBitRateSalida = Transcoding != 0 ? PEAK_TRANSCODING : peakBitRate(TipoSalida);
}

// Looks for the non-duplicated, non-deleted output row with the same OSID on the same input; with
// several, the first row the database returns wins.
uint16_t tServicioMem::getServicioOriginal(uint16_t& numSalida) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR,
                   "Imposible buscar el servicio original: base de datos de configuracion no abierta");
        return 0;
    }
    std::unique_ptr<std::vector<vornaldb::tServiciosSalidaGlobal*>,
                    void (*)(std::vector<vornaldb::tServiciosSalidaGlobal*>*)>
        filas(vornaldb::tServiciosSalidaGlobal::select(
                  bd,
                  "WHERE OSID = " + std::to_string(OSID) + " AND fk_idEntrada = " + std::to_string(NumEntrada) +
                      " AND DuplicadoClonado = 0 AND EstadoBorrado = 0",
                  "*"),
              &vornaldb::tServiciosSalidaGlobal::freeVector);
    // A fault is logged, rolled back and reported as 0, the same as an empty result.
    if (bd->fault || filas == nullptr) {
        if (logActivo(MASCARA_ERRORES)) vornaldb::logDatabaseError(4, bd->faultCode, __FILE__, __LINE__);
        bd->Rollback();
        return 0;
    }
    if (filas->empty()) return 0;
    numSalida = u16(filas->front()->fk_idSalidasLogicas);
    return u16(filas->front()->SID);
}

datos_servicios tServicioMem::datosServicio() const {
    datos_servicios d;
    d.SID = SID;
    d.OSID = OSID;
    d.TSID = TSID;
    d.ONID = ONID;
    d.LCN = LCN;
    // LCNAux takes SimulcastLCN and service_type the output type, while TSID and ONID are those of
    // the carrying input.
    d.LCNAux = SimulcastLCN;
    d.service_type = TipoSalida;
    d.Descifrar = Descifrar;
    // Tests bit 3 of Bandera: 0x0C gives 1, 0x04 gives 0.
    d.Scrambled = (Bandera & 8) != 0 ? 1 : 0;
    d.Nombre = NombreSalida;
    d.forzarNombre = NombreForzado;
    d.Proveedor = Proveedor;
    return d;
}

}  // namespace vornal
