// A module's service list: the load from both global service tables, the
// lookups, the dump to the log, the sorts and the PMT PID allocation.
#include "servicioMemVector.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <zvkdb/DbLog.h>
#include <zvkdb/RowOps.h>

#include "filas.h"
#include "globales.h"
#include "moduloMem.h"

namespace vornal {

namespace {

// The PMT PIDs handed out for an output's services.
const uint16_t PMT_PID_PRIMERO = 49;
// Inclusive bounds, 80 PIDs from 49 to 128; libre never returns one above 128.
const uint16_t PMT_PID_ULTIMO = 128;

// The list's read of a global service table: its rows, or null after the
// fault line and a rollback (null database included).
template <class Fila>
filasBD<Fila> leerServicios(vornaldb::CDB* bd, const std::string& condicion, int linea) {
    // Starts empty with the row type's freeVector as deleter, so any returned rows are freed with
    // it.
    filasBD<Fila> filas(nullptr, &Fila::freeVector);
    if (bd == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Imposible leer %s: base de datos no abierta in file %s, line %d",
                   Fila::m_tableName.c_str(), __FILE__, linea);
        return filas;
    }
    filas.reset(Fila::select(bd, condicion, "*"));
    // On a fault the rows are dropped and the transaction rolled back, so the caller sees only a
    // null result.
    if (bd->fault || filas == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (2). Code error : %d in file %s, line %d",
                   bd->faultCode, __FILE__, linea);
        bd->Rollback();
        filas.reset();
    }
    return filas;
}

}  // namespace

tServiciosMemVector::~tServiciosMemVector() = default;

// Output rows come first from the configuration database, those with DuplicadoClonado 0 first;
// input rows from the temporary database then attach to those placements or become new entries.
// Because clear runs first, a failed output read leaves the list empty and a failed input read
// leaves only the output services.
void tServiciosMemVector::cargarServicios(const std::string& mac) {
    clear();
    const std::string porMAC = "WHERE MAC =" + vornaldb::sqlQuote(mac);
    auto salida = leerServicios<vornaldb::tServiciosSalidaGlobal>(
        bdConfigGlobal.get(), porMAC + " AND EstadoBorrado = 0 ORDER BY DuplicadoClonado ASC", __LINE__);
    if (salida == nullptr) return;
    for (auto* fila : *salida) addServicioSalida(*fila);
    salida.reset();

    auto entrada = leerServicios<vornaldb::tServiciosEntradaGlobal>(bdTempGlobal.get(), porMAC, __LINE__);
    if (entrada == nullptr) return;
    for (auto* fila : *entrada) addServicioEntrada(*fila);
}

// Copies TSID, ONID and idEG from the module's input numbered NumEntrada. Without a module it logs
// sinModulo; an input the module lacks leaves the three values as they were, with no log line.
void tServiciosMemVector::completarEntrada(tServicioMem& s, const char* conEntrada, const char* sinModulo) {
    if (modulo == nullptr) {
        logMascara(MASCARA_INFO, LOG_WARNING, "%s", sinModulo);
        return;
    }
    tEntradaMem* e = modulo->entradasModulo().getEntrada(s.NumEntrada);
    if (e == nullptr) return;
    s.TSID = e->TSID;
    s.ONID = e->ONID;
    s.idEG = e->idEntradasGlobal;
    logMascara(MASCARA_INFO, LOG_DEBUG, conEntrada, s.TSID, s.ONID, s.idEG, s.OSID, s.SID);
}

// A copy is appended; fila is non-const because cargarServicioSalida may write the name back into
// it.
void tServiciosMemVector::addServicioSalida(vornaldb::tServiciosSalidaGlobal& fila) {
    tServicioMem s;
    s.cargarServicioSalida(fila);
    completarEntrada(s, "Servicio salida añadido a memoria con TSID %i ONID %i idEG %i OSID %i y SID %i",
                     "Servicio salida añadido a memoria SIN TSID, ONID e idEG");
    push_back(s);
}

// Every placement of the same input service, duplicates and clones included, takes the input data,
// and a new entry is appended only when none exists. That append happens after the loop and only
// with colocados empty, so it never invalidates the pointers held there.
void tServiciosMemVector::addServicioEntrada(const vornaldb::tServiciosEntradaGlobal& fila) {
    std::vector<tServicioMem*> colocados;
    getServiciosEntrada(static_cast<uint16_t>(enteroColumna(fila.fk_idEntrada)),
                        static_cast<uint16_t>(enteroColumna(fila.OSID)), colocados);
    for (tServicioMem* s : colocados) {
        s->cargarServicioEntrada(fila, false);
        completarEntrada(*s, "Servicio entrada añadido a servicio salida a memoria con TSID %i ONID %i idEG %i y OSID %i",
                         "Servicio añadido a memoria SIN TSID, ONID e idEG");
    }
    if (!colocados.empty()) return;
    tServicioMem s;
    s.cargarServicioEntrada(fila, true);
    completarEntrada(s, "Servicio entrada añadido a memoria con TSID %i ONID %i idEG %i y OSID %i",
                     "Servicio añadido a memoria SIN TSID, ONID e idEG");
    push_back(s);
}

// Appends pointers to the matches without clearing servicios first; they stay valid only until the
// vector reallocates or is sorted.
void tServiciosMemVector::getServiciosEntrada(uint16_t numEntrada, uint16_t osid,
                                              std::vector<tServicioMem*>& servicios) {
    for (tServicioMem& s : *this)
        if (s.NumEntrada == numEntrada && s.OSID == osid) servicios.push_back(&s);
}

// Compares as int, so a negative argument never matches. The first match wins, and each candidate
// is logged.
tServicioMem* tServiciosMemVector::getServicio(int tsid, int onid, int osid) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "Buscamos servicio TSID=%i , ONID=%i , OSID=%i", tsid, onid, osid);
    for (tServicioMem& s : *this) {
        logMascara(MASCARA_INFO, LOG_DEBUG, "Buscamos servicio TSID=%i , ONID=%i , OSID=%i", s.TSID, s.ONID, s.OSID);
        if (s.TSID == tsid && s.ONID == onid && s.OSID == osid) return &s;
    }
    return nullptr;
}

// Returns the first service on that output, whether selected or not.
tServicioMem* tServiciosMemVector::getServicioSalida(int numSalida) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "Buscamos servicio Salida=%i", numSalida);
    for (tServicioMem& s : *this) {
        logMascara(MASCARA_INFO, LOG_DEBUG, "Buscamos servicio salida=%i", s.NumSalida);
        if (s.NumSalida == numSalida) return &s;
    }
    return nullptr;
}

// Returns the first selected service using lcn. With excluir, the service of that input and SID is
// skipped, so a service can look for another holder of its own LCN, e.g. input 2, SID 100 ignores
// that one.
tServicioMem* tServiciosMemVector::getServicioLCN(uint16_t lcn, bool excluir, uint16_t numEntrada, uint16_t sid) {
    for (tServicioMem& s : *this) {
        if (s.Seleccionado != 1 || s.LCN != lcn) continue;
        if (excluir && s.NumEntrada == numEntrada && s.SID == sid) continue;
        return &s;
    }
    return nullptr;
}

// 1 when any selected service comes from that input, else 0.
int tServiciosMemVector::haySeleccionadoEnEntrada(int numEntrada) {
    for (const tServicioMem& s : *this) {
        logMascara(MASCARA_INFO, LOG_DEBUG, "Servicios a la salida en entrada %i = %i y seleccionado %i",
                   s.NumEntrada, numEntrada, s.Seleccionado);
        if (s.Seleccionado == 1 && s.NumEntrada == numEntrada) return 1;
    }
    return 0;
}

// The sum is kept in 16 bits and wraps: 65535 plus 2 gives 1.
uint16_t tServiciosMemVector::getNumPIDsCA() {
    uint16_t suma = 0;
    for (const tServicioMem& s : *this) suma = static_cast<uint16_t>(suma + s.NumPidsCA);
    logMascara(MASCARA_INFO, LOG_DEBUG, "NumPIDs = %d", suma);
    return suma;
}

// Nothing is built unless the info mask is on; each service becomes one log line of name : value
// pairs.
void tServiciosMemVector::mostrarServicios() {
    if (!logActivo(MASCARA_INFO)) return;
    for (const tServicioMem& s : *this) {
        std::string t;
        auto n = [&t](const char* etiqueta, unsigned long v) { t += std::string(etiqueta) + " : " + std::to_string(v) + ", "; };
        auto x = [&t](const char* etiqueta, const std::string& v) { t += std::string(etiqueta) + " : " + v + ", "; };
        n("OSID", s.OSID);
        n("SID", s.SID);
        n("TSID", s.TSID);
        n("ONID", s.ONID);
        n("TipoEntrada", s.TipoEntrada);
        n("TipoSalida", s.TipoSalida);
        n("NombreForzado", s.NombreForzado);
        x("NombreEntrada", s.NombreEntrada);
        x("NombreSalida", s.NombreSalida);
        x("Proveedor", s.Proveedor);
        n("OLCN", s.OLCN);
        n("SimulcastLCN", s.SimulcastLCN);
        n("LCN", s.LCN);
        n("LCNForzado", s.LCNForzado);
        n("Bandera", s.Bandera);
        n("Seleccionado", s.Seleccionado);
        n("Especial", s.Especial);
        n("Descifrar", s.Descifrar);
        n("Transcoding", s.Transcoding);
        n("EstadoServicio", s.EstadoServicio);
        n("NumPidsCA", s.NumPidsCA);
        n("NumMaxPidsCA", s.NumMaxPidsCA);
        n("Duplicado_Clonado", s.Duplicado_Clonado);
        n("peakBitRateEntrada", s.peakBitRateEntrada);
        n("peakBitRateSalida", s.peakBitRateSalida);
        logSys(LOG_DEBUG, "Servicio %s\n", t.c_str());
    }
}

// Sorts by descending LCN, so 0xFFFF, the default, comes first. std::sort is not stable, so
// services with equal LCN may change order, and pointers taken earlier may now point at other
// services.
void tServiciosMemVector::ordenarPorLCN() {
    std::sort(begin(), end(), [](const tServicioMem& a, const tServicioMem& b) { return a.LCN > b.LCN; });
}

void tServiciosMemVector::ordenarPorSID() {
    std::sort(begin(), end(), [](const tServicioMem& a, const tServicioMem& b) { return a.SID > b.SID; });
}

uint16_t tServiciosMemVector::getPMTPidLibre(uint16_t numSalida) {
    // The tracker is built over this list for this call alone and dropped on return, so the rows
    // it reads are not kept between calls.
    tPMTPidsModulo pids(*this);
    return pids.libre(numSalida);
}

// A row counts only when it is live, holds a PID and that PID lies from 49 to 128: a deleted row
// or a PID of 200 is ignored.
bool tPMTPidsModulo::Fila::cuenta() const { return viva && conPid && pid >= PMT_PID_PRIMERO && pid <= PMT_PID_ULTIMO; }

// Builds a row from the result's text cells: a null output cell gives 0, a null or non-positive
// EstadoBorrado means live, and a null PMT_pid means no PID.
tPMTPidsModulo::Fila tPMTPidsModulo::fila(const char* salida, const char* borrado, const char* pmt) {
    const auto numero = [](const char* t) { return t != nullptr ? std::strtol(t, nullptr, 10) : 0L; };
    Fila f;
    f.salida = static_cast<uint16_t>(numero(salida));
    f.viva = numero(borrado) <= 0;
    f.conPid = pmt != nullptr;
    if (f.conPid) {
        f.pid = static_cast<uint16_t>(numero(pmt));
        // The database orders the column's numbers before its texts; a
        // number comes back as its whole text.
        char* fin = nullptr;
        const double v = std::strtod(pmt, &fin);
        const bool esNumero = *pmt != '\0' && fin != nullptr && *fin == '\0';
        // E.g. "50" sorts as the number 50, while "7x" sorts as text (its pid, 7 by strtol, is
        // outside the range anyway); an empty cell also sorts as text.
        f.orden = esNumero ? Orden{false, v, std::string()} : Orden{true, 0.0, std::string(pmt)};
    }
    return f;
}

// A counted row went into its output's set under this same key through poner, so find reaches it;
// erasing through the iterator removes that one entry, not others with the same key.
void tPMTPidsModulo::quitar(long idSSG) {
    const auto it = filas.find(idSSG);
    if (it == filas.end()) return;
    if (it->second.cuenta()) {
        auto& pids = porSalida[it->second.salida];
        pids.erase(pids.find({it->second.orden, it->second.pid}));
    }
    filas.erase(it);
}

// Calling quitar first keeps filas and porSalida in step when an idSSG is put again; the output's
// set is created on first use.
void tPMTPidsModulo::poner(long idSSG, const Fila& f) {
    quitar(idSSG);
    filas[idSSG] = f;
    if (f.cuenta()) porSalida[f.salida].insert({f.orden, f.pid});
}

// Before the first read there is nothing to update, since the read will see the database. An
// unknown idSSG is ignored, not added; a written row becomes live, and a null pmt keeps its PID.
void tPMTPidsModulo::escrita(long idSSG, const char* pmt) {
    if (!leidas) return;
    const auto it = filas.find(idSSG);
    if (it == filas.end()) return;
    Fila f = it->second;
    f.viva = true;
    if (pmt != nullptr) {
        const Fila nueva = fila(nullptr, nullptr, pmt);
        f.conPid = true;
        f.pid = nueva.pid;
        f.orden = nueva.orden;
    }
    poner(idSSG, f);
}

void tPMTPidsModulo::borrada(long idSSG) {
    if (leidas) quitar(idSSG);
}

// The module's rows as the pattern read by MAC selects them, taken from the
// result by column name without a record per row.
bool tPMTPidsModulo::leer() {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    if (bd == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR,
                   "Imposible buscar PMT PID libre: base de datos de configuracion no abierta in file %s, line %d\n",
                   __FILE__, __LINE__);
        return false;
    }
    vornaldb::ResultSet resultado;
    // Asks for the module's rows ordered by PMT_pid ascending, the order the Orden keys follow for
    // later updates.
    bd->getTable("SELECT * FROM ServiciosSalidaGlobal " +
                     vornaldb::rowops::patternCondition("MAC", vornaldb::sqlQuote(servicios.modulo->macModulo()),
                                                        "PMT_pid ASC", 0),
                 resultado, vornaldb::ROW_TIMEOUT_MS);
    if (bd->fault) {
        if (logActivo(MASCARA_ERRORES)) vornaldb::logDatabaseError(4, bd->faultCode, __FILE__, __LINE__);
        bd->Rollback();
        return false;
    }
    // Row 0 of the result holds the column names and data rows start at 1; the lambda gives -1
    // when a name is absent.
    const auto columna = [&](const char* nombre) {
        for (int c = 0; c < resultado.nCols; ++c)
            if (const char* n = resultado.cell(0, c); n != nullptr && std::strcmp(n, nombre) == 0) return c;
        return -1;
    };
    const int cId = columna("idSSG"), cSalida = columna("fk_idSalidasLogicas"), cBorrado = columna("EstadoBorrado"),
              cPid = columna("PMT_pid");
    // Clears first, so a repeated read replaces the rows rather than adding to them.
    filas.clear();
    porSalida.clear();
    for (int r = 1; r < resultado.nRows; ++r) {
        const char* id = resultado.cell(r, cId);
        poner(id != nullptr ? std::strtol(id, nullptr, 10) : 0L,
              fila(resultado.cell(r, cSalida), resultado.cell(r, cBorrado), resultado.cell(r, cPid)));
    }
    leidas = true;
    return true;
}

uint16_t tPMTPidsModulo::libre(uint16_t numSalida) {
    if (servicios.modulo == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Imposible buscar PMT PID libre de la salida %u: lista sin modulo",
                   static_cast<unsigned>(numSalida));
        return 0;
    }
    // Reads the rows once per tracker; a failed read gives 0, which lies outside the PID range.
    if (!leidas && !leer()) return 0;
    // The first gap from 49 upward, walking the output's PIDs in the rows'
    // order: a PID that two live services share moves the candidate twice.
    unsigned candidato = PMT_PID_PRIMERO;
    // ultimoUsado tells a full range, with 128 itself taken, from one free only at 128.
    bool ultimoUsado = false;
    // Walks the output's counted PIDs in order, raising the candidate past each one not above it
    // and stopping at the first above it: 49, 50, 52 give 51, and no PIDs give 49.
    if (const auto it = porSalida.find(numSalida); it != porSalida.end()) {
        for (const auto& entrada : it->second) {
            const uint16_t pid = entrada.second;
            // This is seen only when the walk reaches 128, which happens only when no gap comes
            // before it.
            if (pid == PMT_PID_ULTIMO) ultimoUsado = true;
            logMascara(MASCARA_INFO, LOG_DEBUG, "PMT_pid %i PID_ACTUAL %i", candidato, pid);
            if (pid > candidato) break;
            ++candidato;
        }
    }
    // With 49 to 127 all taken the result is 128 with no warning, as 128 is free; with 49 to 128
    // all taken it is 129, clamped to 128 with the warning.
    if (candidato >= PMT_PID_ULTIMO) {
        candidato = PMT_PID_ULTIMO;
        // Every PID of the range is in use: 128 is shared, the PMTs still go
        // out, so synchronisation is not held up.
        if (ultimoUsado)
            logMascara(MASCARA_SINCRO, LOG_WARNING,
                       "Sin PMT PID libre en la salida %u del modulo con MAC %s: se comparte el PID %u",
                       static_cast<unsigned>(numSalida), servicios.modulo->macModulo().c_str(),
                       static_cast<unsigned>(candidato));
    }
    logMascara(MASCARA_INFO, LOG_DEBUG, "SALIMOS PMT_pid %i", static_cast<int>(candidato));
    return static_cast<uint16_t>(candidato);
}

}  // namespace vornal
