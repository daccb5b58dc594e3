// In-memory input base: defaults of the virtual interface, the common
// columns, the load's fault handling and the NIT and mux summaries.
#include "entradaMem.h"

#include <platform/log.h>
#include <platform/strings.h>
#include <zvkdb/DbLog.h>

#include "filas.h"

namespace vornal {

namespace {

// Bytes of the count and of one element of each summary.
const size_t CABECERA_RESUMEN = 2;
// A NIT element is table id, 16-bit big-endian id and version; a mux element has its table id in
// byte 0 and its version in byte 5.
const size_t ELEMENTO_RESUMEN_NIT = 4;
const size_t ELEMENTO_RESUMEN_MUX = 6;
// 3 * elements of a NIT summary above this is refused.
const unsigned MAXIMO_RESUMEN_NIT = 1000;

const uint8_t TABLA_NIT_ACTUAL = 0x40;
const uint8_t TABLA_SDT_ACTUAL = 0x42;

uint8_t byteEn(const std::vector<char>& datos, size_t i) { return static_cast<uint8_t>(datos[i]); }

// Big-endian: bytes 0x12 then 0x34 give 0x1234; the caller keeps i + 1 inside datos.
uint16_t palabraEn(const std::vector<char>& datos, size_t i) {
    return static_cast<uint16_t>((byteEn(datos, i) << 8) | byteEn(datos, i + 1));
}

// The element count of a summary, or false (logged) when the summary cannot
// hold the count or the elements it promises.
bool cuentaResumen(const std::vector<char>& resumen, size_t tamElemento, const char* tipo,
                   uint16_t idEntrada, unsigned& cuenta) {
    // For a 10-byte NIT summary a count of 2 needs 2 + 2 * 4 = 10 bytes and passes, while a count
    // of 3 needs 14 and is refused; so every element the callers read lies inside the vector.
    if (resumen.size() >= CABECERA_RESUMEN) {
        cuenta = palabraEn(resumen, 0);
        if (CABECERA_RESUMEN + cuenta * tamElemento <= resumen.size()) return true;
    }
    logMascara(MASCARA_SINCRO, LOG_ERR,
               "IN%u: resumen %s rechazado: %zu bytes no contienen la cuenta y sus elementos",
               static_cast<unsigned>(idEntrada), tipo, resumen.size());
    return false;
}

}  // namespace

// horaSync starts at construction time, on the steady clock.
tEntradaMem::tEntradaMem() : horaSync(std::chrono::steady_clock::now()) {}

tEntradaMem::~tEntradaMem() = default;

// Defaults for an input with no tuner or IP settings: each does nothing and returns zero or an
// empty string.
void tEntradaMem::reservado2() {}
void tEntradaMem::reservado3() {}
void tEntradaMem::reservado4() {}
void tEntradaMem::reservado5() {}
int tEntradaMem::actualizarEntradaBD(uint16_t, uint16_t) { return 0; }
uint16_t tEntradaMem::getIdNimGlobal() { return 0; }
uint16_t tEntradaMem::getIdNim() { return 0; }
uint16_t tEntradaMem::reservado10() { return 0; }
uint16_t tEntradaMem::getIdNimCOFDMGlobal() { return 0; }
uint16_t tEntradaMem::getIdNimCOFDM() { return 0; }
uint16_t tEntradaMem::reservado13() { return 0; }
uint16_t tEntradaMem::getFrequency() { return 0; }
uint16_t tEntradaMem::getSymbolRate() { return 0; }
uint16_t tEntradaMem::getBandwidth() { return 0; }
uint16_t tEntradaMem::getHierarchy() { return 0; }
uint32_t tEntradaMem::getFe() { return 0; }
uint16_t tEntradaMem::getDiSEqC() { return 0; }
uint16_t tEntradaMem::getModoPLS() { return 0; }
uint32_t tEntradaMem::getScramblingID() { return 0; }
int16_t tEntradaMem::getStreamID() { return 0; }
int16_t tEntradaMem::getPLP_ID() { return 0; }
uint16_t tEntradaMem::getIdIptvOttGlobal() { return 0; }
uint16_t tEntradaMem::getIdIptvOtt() { return 0; }
uint16_t tEntradaMem::getProtocol() { return 0; }
std::string tEntradaMem::getIpAddress() { return std::string(); }
uint16_t tEntradaMem::getIpPort() { return 0; }
std::string tEntradaMem::getUrl() { return std::string(); }

// Valid only when modoNIM and estadoSync are both 1 and horaValida is set.
bool tEntradaMem::tieneHoraValida() { return modoNIM == 1 && estadoSync == 1 && horaValida; }

// Integer columns are narrowed to 16 bits, so a value above 65535 wraps.
void tEntradaMem::asignarDatosEntradasGlobal(const vornaldb::tEntradasGlobal& fila) {
    MAC = textoColumna(fila.MAC);
    idEntradasGlobal = static_cast<uint16_t>(enteroColumna(fila.idEntradasGlobal));
    tipoEntrada = static_cast<uint16_t>(enteroColumna(fila.tipoEntrada));
    idEntrada = static_cast<uint16_t>(enteroColumna(fila.fk_idEntrada));
    TSID = static_cast<uint16_t>(enteroColumna(fila.TSID));
    ONID = static_cast<uint16_t>(enteroColumna(fila.ONID));
    activo = static_cast<uint16_t>(enteroColumna(fila.Activo));
    estado = static_cast<uint16_t>(enteroColumna(fila.Estado));
    resumenNIT = textoColumna(fila.ResumenNIT);
}

// True when either the ONID or the TSID of the row differs from the stored one.
bool tEntradaMem::cambiaTSIDONID(const vornaldb::tEntradasGlobal& fila) const {
    return ONID != enteroColumna(fila.ONID) || TSID != enteroColumna(fila.TSID);
}

// Logs the missing configuration database and returns 0, the value for a load that did not happen.
int tEntradaMem::faltaBD(int id, const char* archivo, int linea) {
    logMascara(MASCARA_ERRORES, LOG_ERR,
               "Imposible cargar la entrada %i: base de datos de configuracion no abierta in file %s, line %d\n",
               id, archivo, linea);
    return 0;
}

// The error is logged only when MASCARA_ERRORES is active, but the rollback always runs.
void tEntradaMem::falloBD(vornaldb::CDB& bd, const char* archivo, int linea) {
    if (logActivo(MASCARA_ERRORES)) vornaldb::logDatabaseError(3, bd.faultCode, archivo, linea);
    bd.Rollback();
}

// The version comes from the first element whose table id is TABLA_SDT_ACTUAL; with none it is 0,
// which raises flagSDT when the last version was not 0. A malformed summary returns false and
// leaves version and flag untouched.
bool tEntradaMem::actualizarVersionSDT(const std::vector<char>& resumen) {
    unsigned cuenta = 0;
    if (!cuentaResumen(resumen, ELEMENTO_RESUMEN_MUX, "SDT", idEntrada, cuenta)) return false;
    int v = 0;
    for (unsigned k = 0; k < cuenta; ++k) {
        size_t elemento = CABECERA_RESUMEN + k * ELEMENTO_RESUMEN_MUX;
        if (byteEn(resumen, elemento) == TABLA_SDT_ACTUAL) {
            v = byteEn(resumen, elemento + 5);
            break;
        }
    }
    logMascara(MASCARA_SINCRO, LOG_DEBUG, "IN%u: SDTver: %d", static_cast<unsigned>(idEntrada), v);
    if (v != versionSDT) {
        logMascara(MASCARA_SINCRO, LOG_NOTICE,
                   "IN%u: SDT changed - Current: %d, Last: %d. Regenerate SDT",
                   static_cast<unsigned>(idEntrada), v, static_cast<int>(versionSDT));
        flagSDT = true;
    }
    versionSDT = static_cast<int16_t>(v);
    return true;
}

// Rebuilds tablasResumen keyed by element id, so a repeated id keeps its last element. A
// TABLA_NIT_ACTUAL element also updates versionNIT and NIT_NID, raising flagNIT on any change. A
// count of 0 returns false with nothing touched.
bool tEntradaMem::procesarResumenNIT(const std::vector<char>& resumen, std::string& texto) {
    unsigned cuenta = 0;
    if (!cuentaResumen(resumen, ELEMENTO_RESUMEN_NIT, "NIT", idEntrada, cuenta)) return false;
    if (cuenta == 0) return false;
    tablasResumen.clear();
    for (unsigned k = 0; k < cuenta; ++k) {
        size_t elemento = CABECERA_RESUMEN + k * ELEMENTO_RESUMEN_NIT;
        tElementoResumen e;
        e.tablaId = byteEn(resumen, elemento);
        e.id = palabraEn(resumen, elemento + 1);
        e.version = byteEn(resumen, elemento + 3);
        if (e.tablaId == TABLA_NIT_ACTUAL) {
            actualizarVersionNIT(e.version);
            actualizarNID(e.id);
        }
        tablasResumen[e.id] = e;
    }
    int longitud = static_cast<int>(3 * cuenta);
    // At most 333 elements pass: 3 * 333 = 999, while 334 gives 1002. The check comes after
    // tablasResumen and the NIT values are updated, so a refused summary leaves them as read.
    if (3 * cuenta > MAXIMO_RESUMEN_NIT) {
        logMascara(MASCARA_SINCRO, LOG_ERR,
                   "maximo numero de elementos resumen superado. actual : %d maximo : %d", longitud,
                   static_cast<int>(MAXIMO_RESUMEN_NIT));
        return false;
    }
    texto = bin2hex(resumen, 2);
    logMascara(MASCARA_SINCRO, LOG_DEBUG, "Resumen NIT : %s, longitud  :%d", texto.c_str(), longitud);
    return true;
}

// flagNIT is raised only on a different value; nothing here clears it.
void tEntradaMem::actualizarVersionNIT(int v) {
    if (v == versionNIT) return;
    flagNIT = true;
    logMascara(MASCARA_INFO, LOG_DEBUG, "versionNIT : %d", v);
    versionNIT = static_cast<int16_t>(v);
}

// As for the version: a different NID raises flagNIT and is stored, an equal one changes nothing.
void tEntradaMem::actualizarNID(int id) {
    if (id == NIT_NID) return;
    flagNIT = true;
    logMascara(MASCARA_INFO, LOG_DEBUG, "NIT_NID : %d", id);
    NIT_NID = static_cast<uint16_t>(id);
}

}  // namespace vornal
