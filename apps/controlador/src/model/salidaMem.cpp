// In-memory output base: defaults of the virtual interface, the logical
// output's columns, the SDT on record and the SDT built for the output.
#include "salidaMem.h"

#include <constants/si_tables.h>
#include <platform/files.h>
#include <platform/log.h>
#include <zvkdb/DbLog.h>

#include "filas.h"
#include "moduloMem.h"

namespace vornal {

namespace {

// DVB table_id of the SDT for the actual transport stream; every table generarSDT builds carries
// it.
const uint16_t TABLA_SDT_ACTUAL = 0x42;
// version_number has five bits, so generarSDT wraps 31 to 0 and otherwise adds one, e.g. 6 becomes
// 7.
const uint8_t VERSION_MAXIMA = 31;
// Bytes of a section up to and including its original_network_id.
const size_t CABECERA_IDS_SDT = 10;

// Goes through uint8_t so a byte above 0x7F is not sign-extended when shifted or or-ed; there is
// no bounds check, so callers keep i in range.
uint8_t byteEn(const std::vector<char>& datos, size_t i) { return static_cast<uint8_t>(datos[i]); }

// Big-endian, as SI sections store them: bytes 0x12, 0x34 give 0x1234.
uint16_t palabraEn(const std::vector<char>& datos, size_t i) {
    return static_cast<uint16_t>((byteEn(datos, i) << 8) | byteEn(datos, i + 1));
}

}  // namespace

tSalidaMem::tSalidaMem() { logMascara(MASCARA_INFO, LOG_DEBUG, "Creamos salida tSalidaMem en memoria"); }

tSalidaMem::~tSalidaMem() = default;

// Defaults for a kind without these values are zero or an empty string, 1 from
// getIdSAPGroupGlobal, and setters that drop the value. tSalidaMemRFemit overrides the modulation,
// frequency and bitrate ones, tSalidaMemIPout the stream ones.
uint32_t tSalidaMem::getBitRateAuxiliar() { return 0; }
uint32_t tSalidaMem::getBitRateActual() { return 0; }
void tSalidaMem::setBitRateAuxiliar(uint32_t) {}
void tSalidaMem::setBitRateActual(uint32_t) {}
void tSalidaMem::setFrecuencia(uint32_t) {}
uint32_t tSalidaMem::getFrecuencia() { return 0; }
uint16_t tSalidaMem::getAnchoBanda() { return 0; }
uint16_t tSalidaMem::getModoOFDM() { return 0; }
uint16_t tSalidaMem::getModoSalidaModulacion() { return 0; }
uint16_t tSalidaMem::getIntervaloGuarda() { return 0; }
uint16_t tSalidaMem::getConstelacion() { return 0; }
uint16_t tSalidaMem::getCodeRate() { return 0; }
uint16_t tSalidaMem::getEspectroSalida() { return 0; }
uint16_t tSalidaMem::getSymbolRate() { return 0; }
uint16_t tSalidaMem::getModoSalidaRF() { return 0; }
uint16_t tSalidaMem::getSymbolRateSalida() { return 0; }
std::string tSalidaMem::getProtocolo() { return std::string(); }
uint16_t tSalidaMem::getIdSAPGroupGlobal() { return 1; }
uint16_t tSalidaMem::getProtocol() { return 0; }
uint16_t tSalidaMem::getQoS() { return 0; }
uint32_t tSalidaMem::getBitRate() { return 0; }
std::string tSalidaMem::getIPAddressDest() { return std::string(); }
uint16_t tSalidaMem::getIPPortDest() { return 0; }
uint16_t tSalidaMem::getActivo() { return 0; }

// Always returns 0, so a loader can end with return falloBD(...); archivo and linea place the
// failing call in the log. Without a database there is nothing to roll back, so it only logs.
unsigned tSalidaMem::falloBD(vornaldb::CDB* bd, const char* archivo, int linea) {
    if (bd == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR,
                   "Imposible cargar la salida: base de datos de configuracion no abierta in file %s, line %d\n",
                   archivo, linea);
        return 0;
    }
    if (logActivo(MASCARA_ERRORES)) vornaldb::logDatabaseError(3, bd->faultCode, archivo, linea);
    bd->Rollback();
    return 0;
}

// Compares the stored ids with the row's before overwriting them, e.g. a stored TSID 5 against
// TSID_Out 6 raises the flag; it never lowers it.
void tSalidaMem::asignarSalidaLogica(const vornaldb::tSalidasLogicasGlobal& fila) {
    if (ONID != enteroColumna(fila.ONID_Out) || TSID != enteroColumna(fila.TSID_Out)) flagGenerarSDT = 1;
    idSalidasLogicasGlobal = static_cast<uint16_t>(enteroColumna(fila.idSalidasLogicasGlobal));
    TSID = static_cast<uint16_t>(enteroColumna(fila.TSID_Out));
    ONID = static_cast<uint16_t>(enteroColumna(fila.ONID_Out));
    idSalida = static_cast<uint16_t>(enteroColumna(fila.fk_idSalidasLogicas));
    tipoSalida = static_cast<uint16_t>(enteroColumna(fila.tipoSalida));
    activo = static_cast<uint16_t>(enteroColumna(fila.Activo));
}

void tSalidaMem::cargarSDT() {
    std::vector<char> archivo;
    // With no readable file, the current SDT and versionSDT stay as they were.
    if (!read_char_vector_from_file(PATH_SI_TABLE_FILES + SI_SDT_TABLE, archivo)) return;

    // The first run of whole sections that carry the output's two ids; a
    // section cut short by the end of the file ends the walk.
    size_t inicio = 0;
    size_t bytes = 0;
    size_t p = 0;
    // A section's length is its 12-bit section_length (low four bits of byte 1, all of byte 2)
    // plus the three header bytes: 0xB0, 0x25 give 0x025 + 3 = 40. Those three bytes must be
    // present to read it.
    while (p + 3 <= archivo.size()) {
        const size_t longitud = static_cast<size_t>(((byteEn(archivo, p + 1) & 0x0F) << 8) | byteEn(archivo, p + 2)) + 3;
        // A section too short to hold both ids, or running past the file, stops the walk with
        // whatever run was found.
        if (longitud < CABECERA_IDS_SDT || p + longitud > archivo.size()) break;
        // transport_stream_id sits at bytes 3 and 4 of the section, original_network_id at 8 and
        // 9.
        const bool propia = palabraEn(archivo, p + 3) == TSID && palabraEn(archivo, p + 8) == ONID;
        if (propia) {
            // A run starts at the first matching section; the first foreign section after it ends
            // the walk, so later sections of this output are not taken.
            if (bytes == 0) inicio = p;
            bytes += longitud;
        } else if (bytes != 0) {
            break;
        }
        p += longitud;
        logMascara(MASCARA_SINCRO, LOG_DEBUG, "inicio_SDT %i, inicioSeccionSDT %i SDTSalidaNumBytes %i",
                   static_cast<int>(inicio), static_cast<int>(p), static_cast<int>(bytes));
    }
    if (bytes == 0) return;

    // The run is parsed into a new table before it replaces the current one, and versionSDT comes
    // from the parsed table, so the next generarSDT counts on from the version on record.
    auto sdt = std::make_unique<tSDT>();
    sdt->procesarSDT(std::vector<char>(archivo.begin() + static_cast<long>(inicio),
                                       archivo.begin() + static_cast<long>(inicio + bytes)),
                     true);
    sdtActual = std::move(sdt);
    versionSDT = static_cast<uint8_t>(sdtActual->getSDTVersion());
    logMascara(MASCARA_SINCRO, LOG_DEBUG, "version_SDT_out %hhu", versionSDT);
}

uint8_t tSalidaMem::generarSDT(uint16_t modoScrambling) {
    auto salir = [](uint8_t ret) {
        logMascara(MASCARA_SINCRO, LOG_DEBUG, "SALIMOS con ret %i", ret);
        return ret;
    };
    // Nothing to do unless a load or setFlagGenerarSDT raised the flag.
    if (flagGenerarSDT == 0) return salir(0);
    if (modulo == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Imposible generar la SDT de la salida %i: no tiene modulo", idSalida);
        return salir(0);
    }
    logMascara(MASCARA_SINCRO, LOG_INFO, "Generando SDT para el modulo con MAC %s y salida %i",
               modulo->macModulo().c_str(), idSalida);
    // This is only a candidate: versionSDT takes it only when the table is adopted, so a rebuild
    // that matches the current table uses up no version.
    const uint8_t version = versionSDT < VERSION_MAXIMA ? static_cast<uint8_t>(versionSDT + 1) : 0;
    logMascara(MASCARA_SINCRO, LOG_DEBUG, "newSDTVersion %i", version);

    auto nueva = std::make_unique<tSDT>(TABLA_SDT_ACTUAL, TSID, ONID, version, modoScrambling);
    // Only services with Seleccionado 1 placed on this output number go into the table.
    for (const tServicioMem& s : modulo->serviciosModulo()) {
        if (s.Seleccionado != 1 || s.NumSalida != idSalida) continue;
        nueva->servicios.emplace(s.SID, s.datosServicio());  // the first of a SID stays
    }
    nueva->patrones = &modulo->patronSDTModulo();
    nueva->generarSDT();

    if (sdtActual) {
        // Nonzero means the new table matches: the current table and its version stay, and the new
        // one is freed on return.
        if (nueva->isSameTable(sdtActual) != 0) {
            logMascara(MASCARA_SINCRO, LOG_DEBUG, "Misma SDT");
            return salir(0);
        }
        logMascara(MASCARA_SINCRO, LOG_DEBUG, "Diferente SDT");
    } else {
        logMascara(MASCARA_SINCRO, LOG_DEBUG, "Nueva SDT, primera SDT");
    }
    // Once adopted, the old table is freed and the flag's value is returned, nonzero here since it
    // was checked above.
    sdtActual = std::move(nueva);
    versionSDT = version;
    return salir(flagGenerarSDT);
}

void tSalidaMem::getSDT(std::vector<char>& datos) {
    if (sdtActual) sdtActual->getSDT(datos, false);
}

void tSalidaMem::getSDTOther(std::vector<char>& datos) {
    if (sdtActual) sdtActual->getSDT(datos, true);
}

}  // namespace vornal
