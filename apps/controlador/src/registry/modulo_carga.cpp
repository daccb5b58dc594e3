// The module proxy's memory copy: its inputs, outputs, services and CAMs
// loaded from the global tables, and the RF channel check that keeps its
// outputs off the channels of the headend's other outputs.
#include <memory>
#include <vector>

#include <headendcommon/dvbutils.h>
#include <zvkdb/RowOps.h>

#include "cabeceraModulos.h"
#include "model/entradaMemCOFDM.h"
#include "model/entradaMemIptvOtt.h"
#include "model/entradaMemQAM.h"
#include "model/entradaMemQPSK.h"
#include "model/filas.h"
#include "model/globales.h"
#include "model/salidaMemIPout.h"
#include "model/salidaMemRFemit.h"
#include "modulo.h"

namespace vornal {

namespace {

const int TIMEOUT_SQL_MS = 5000;
// Output band of the RF modulators, in kHz.
const uint32_t FRECUENCIA_MINIMA = 474000;
const uint32_t FRECUENCIA_MAXIMA = 858000;
// Modulation mode of an RF output on air: the outputs signalled and checked.
const uint16_t MODULACION_EN_AIRE = 3;
// Output kinds of SalidasLogicasGlobal.
const uint16_t SALIDA_RF = 1;
// Activo of a logical output that is never loaded.
const long SALIDA_RETIRADA = 100;

// Channel step of a bandwidth code in kHz (0 for a code above 3).
uint16_t pasoCanal(uint16_t codigoAncho) { return static_cast<uint16_t>(getAncho_BandaOut_MHZ(codigoAncho) * 1000); }

// Filas owns the vector returned by a row select and frees it with that row type's freeVector, so
// the rows are released on every return path without a manual delete.
template <class Fila>
using Filas = std::unique_ptr<std::vector<Fila*>, void (*)(std::vector<Fila*>*)>;

// The rows of the module in one global table; null after a fault, logged
// with the database rolled back.
template <class Fila>
Filas<Fila> filasDelModulo(const std::string& mac, int linea) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    Filas<Fila> filas(nullptr, &Fila::freeVector);
    // The select filters the table on this module's MAC, quoted with sqlQuote; with no database
    // the pointer stays null and the error path below runs.
    if (bd != nullptr) filas.reset(Fila::select(bd, "WHERE MAC =" + vornaldb::sqlQuote(mac), "*"));
    // Success needs all three: a database, no fault flag after the select, and a non-null result.
    // Any other case is logged and turned into a null return.
    if (bd != nullptr && !bd->fault && filas != nullptr) return filas;
    // When there is no database the logged code is 0; the line passed in by the caller goes into
    // the message, so the log points to the loading method and not to this helper.
    logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (2). Code error : %d in file %s, line %d",
               bd != nullptr ? bd->faultCode : 0, __FILE__, linea);
    if (bd != nullptr) bd->Rollback();
    // reset frees any rows that a faulted select may still have returned, so the caller only ever
    // sees null on failure.
    filas.reset();
    return filas;
}

// Maps the tipoEntrada column to an input class: 1 is COFDM, 2 is QAM and 3 is IPTV/OTT. Any other
// value, 0 included, gets a QPSK input.
std::unique_ptr<tEntradaMem> nuevaEntrada(uint16_t tipoEntrada) {
    switch (tipoEntrada) {
    case 1:
        return std::make_unique<tEntradaMemCOFDM>();
    case 2:
        return std::make_unique<tEntradaMemQAM>();
    case 3:
        return std::make_unique<tEntradaMemIptvOtt>();
    default:
        return std::make_unique<tEntradaMemQPSK>();
    }
}

}  // namespace

// Runs only while cargarEntradasPendiente is set. It empties the in-memory input list and rebuilds
// it from this module's rows in the global input table.
void tModulo::cargarEntradas() {
    if (!cargarEntradasPendiente) return;
    logMascara(MASCARA_INFO, LOG_DEBUG, "******* Loading Inputs to memory    *******");
    // Services hang off the inputs, so a reload of the inputs marks the services for reload
    // whether or not this pass succeeds.
    cargarServiciosPendiente = true;
    entradas.clear();
    Filas<vornaldb::tEntradasGlobal> filas = filasDelModulo<vornaldb::tEntradasGlobal>(mac, __LINE__);
    // On a database error the input list is left empty and the pending flag stays set, so the next
    // call tries again.
    if (filas == nullptr) return;
    bool todas = true;
    for (const vornaldb::tEntradasGlobal* fila : *filas) {
        const auto id = static_cast<uint16_t>(enteroColumna(fila->idEntradasGlobal));
        const auto tipo = static_cast<uint16_t>(enteroColumna(fila->tipoEntrada));
        // Every row is loaded even after a failure; a failure only keeps the pending flag set. The
        // id and type columns are cut to 16 bits.
        if (actualizarEntradaMem(id, tipo) == 0) todas = false;
    }
    // An empty result also counts as fully loaded and clears the flag.
    if (todas) cargarEntradasPendiente = false;
    logMascara(MASCARA_INFO, LOG_INFO, "******* End loading Inputs to memory    *******");
}

// Reuses the input with this global id when the list already holds it, or else creates one of the
// class that tipoEntrada selects. Returns the result of cargarEntrada, where 0 means failure.
int tModulo::actualizarEntradaMem(uint16_t idEntradasGlobal, uint16_t tipoEntrada) {
    int resultado = 0;
    // When called from cargarEntradas, a match here can only come from an earlier row of the same
    // pass with the same id, because the list was cleared first.
    if (tEntradaMem* cargada = entradas.getEntradaGlobal(idEntradasGlobal)) {
        resultado = cargada->cargarEntrada(idEntradasGlobal);
    } else {
        std::unique_ptr<tEntradaMem> nueva = nuevaEntrada(tipoEntrada);
        resultado = nueva->cargarEntrada(idEntradasGlobal);
        // A new input stays in the list even when its load failed, so a later call with the same
        // id finds and reloads it instead of adding a second copy.
        entradas.push_back(std::move(nueva));
    }
    if (resultado == 0)
        logMascara(MASCARA_INFO, LOG_ERR, "Imposible cargar en memoria la entrada global %i", idEntradasGlobal);
    return resultado;
}

// Follows the pattern of cargarEntradas: it is gated on cargarSalidasPendiente, empties both the
// RF and IP lists and rebuilds them from SalidasLogicasGlobal. The optional check afterwards may
// move RF outputs and write their frequencies back to the database.
void tModulo::cargarSalidas(bool comprobarFrecuencias) {
    if (!cargarSalidasPendiente) return;
    logMascara(MASCARA_INFO, LOG_DEBUG, "******* Loading Outpus to memory    *******");
    salidasRF.clear();
    salidasIP.clear();
    Filas<vornaldb::tSalidasLogicasGlobal> filas = filasDelModulo<vornaldb::tSalidasLogicasGlobal>(mac, __LINE__);
    // On a database error both output lists stay empty and the pending flag stays set.
    if (filas == nullptr) return;
    bool todas = true;
    for (const vornaldb::tSalidasLogicasGlobal* fila : *filas)
        if (enteroColumna(fila->Activo) != SALIDA_RETIRADA && actualizarSalidaMem(*fila) != 1) todas = false;
    if (todas) cargarSalidasPendiente = false;
    // The check runs even after partial failures, over whatever RF outputs are in memory.
    // checkSalidas returns 0 only on a database error.
    if (comprobarFrecuencias && checkSalidas() == 0)
        logMascara(MASCARA_INFO, LOG_WARNING,
                   "ATENCION: Imposible chequear las salidas, puede que haya salidas con la misma frecuencia");
    logMascara(MASCARA_INFO, LOG_INFO, "******* End loading Outputs to memory    *******");
}

// Finds or creates the output in the RF list for type 1, or in the IP list for types 2 and 3; rows
// of other types are not stored. Returns 1 when cargarSalida succeeded and 0 otherwise.
int tModulo::actualizarSalidaMem(const vornaldb::tSalidasLogicasGlobal& fila) {
    const auto clave = static_cast<uint16_t>(enteroColumna(fila.idSalidasLogicasGlobal));
    const auto tipo = static_cast<uint16_t>(enteroColumna(fila.tipoSalida));
    logMascara(MASCARA_INFO, LOG_DEBUG, "actualizarSalidaMem: idSLG: %i, tipo_salida %i", clave, tipo);
    std::shared_ptr<tSalidaMem> salida;
    if (tipo == SALIDA_RF) {
        salida = salidasRF.getSalidaGlobal(clave);
        if (salida == nullptr) {
            salida = std::make_shared<tSalidaMemRFemit>();
            // The new output is in the list before its load runs, so a failed load leaves it there
            // for the next call to reload.
            salidasRF.push_back(salida);
        }
    } else if (tipo == 2 || tipo == 3) {
        salida = salidasIP.getSalidaGlobal(clave);
        if (salida == nullptr) {
            salida = std::make_shared<tSalidaMemIPout>();
            salidasIP.push_back(salida);
        }
    } else {
        return 0;
    }
    // The back-pointer is set on every call, for reused outputs as well as new ones.
    salida->modulo = this;
    if (salida->cargarSalida(fila) == 0) {
        logMascara(MASCARA_INFO, LOG_ERR, "Imposible cargar en memoria la salida global %i", clave);
        return 0;
    }
    return 1;
}

// For each on-air RF output, it looks for a channel that no other output occupies. The search
// starts at the output's current frequency and steps up by its channel width, wrapping at the top
// of the band. The chosen frequency is stored in memory and in RFEmitGlobal with Estado "1".
// Returns 0 at the first database error and 1 otherwise.
int tModulo::checkSalidas() {
    for (const std::shared_ptr<tSalidaMem>& salida : salidasRF) {
        if (salida == nullptr) continue;
        logMascara(MASCARA_INFO, LOG_DEBUG, "checkSalidas: MAC %s, Salida %i", mac.c_str(), salida->idSalida);
        if (salida->tipoSalida != SALIDA_RF || salida->getModoSalidaModulacion() != MODULACION_EN_AIRE) continue;

        const uint32_t original = salida->getFrecuencia();
        const uint16_t paso = pasoCanal(salida->getAnchoBanda());
        // With a headend the occupancy check covers the outputs of every module it knows; without
        // one only this module's own RF outputs are checked.
        auto ocupada = [&](uint32_t f) {
            return cabecera != nullptr ? cabecera->checkFrecuenciaSalidaRF(mac, salida->idSalida, f, paso)
                                       : checkFrecuenciaSalidas(mac, salida->idSalida, f, paso);
        };
        // At most one pass over the band; a step of 0 cannot move.
        uint32_t f = original;
        bool libre = !ocupada(f);
        // With a step of 8000 kHz this gives (858000 - 474000) / 8000 + 1 = 49 tries, so each
        // channel of the band is visited once before giving up.
        const uint32_t intentos = paso != 0 ? (FRECUENCIA_MAXIMA - FRECUENCIA_MINIMA) / paso + 1 : 0;
        for (uint32_t i = 0; !libre && i < intentos; ++i) {
            f += paso;
            // Wrapping goes to FRECUENCIA_MINIMA, not to the amount of overshoot: with a step of
            // 8000, 854000 becomes 862000, which is reset to 474000.
            if (f > FRECUENCIA_MAXIMA) f = FRECUENCIA_MINIMA;
            libre = !ocupada(f);
        }
        // When no channel is free, or when the step is 0 and the start channel is taken, the
        // output keeps its original frequency and only a warning is logged.
        if (!libre) {
            f = original;
            logMascara(MASCARA_INFO, LOG_WARNING,
                       "ATENCION: checkSalidas: no hay canal libre para la Salida %i del modulo con MAC %s; "
                       "se queda en %u kHz",
                       salida->idSalida, mac.c_str(), f);
        }
        // The frequency is stored even when unchanged, so the database row is rewritten on every
        // check.
        salida->setFrecuencia(f);

        vornaldb::tRFEmitGlobal rf;
        vornaldb::setText(rf.Frecuencia, std::to_string(static_cast<long>(f)).c_str());
        vornaldb::setText(rf.Estado, "1");
        std::string sentencia;
        rf.buildUpdate(sentencia);
        // The WHERE clause appended to the built update selects the row by this module's MAC and
        // the output number.
        sentencia += " WHERE MAC = " + vornaldb::sqlQuote(mac) + " AND fk_idRFEmit = " + std::to_string(salida->idSalida);
        vornaldb::CDB* bd = bdConfigGlobal.get();
        int ultimo = 0;
        if (bd != nullptr) bd->execQuery(sentencia, ultimo, "RFEmitGlobal", TIMEOUT_SQL_MS);
        if (bd == nullptr || bd->fault) {
            logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n",
                       bd != nullptr ? bd->faultCode : 0, __FILE__, __LINE__);
            if (bd != nullptr) bd->Rollback();
            // An error ends the loop, so the outputs after this one are not checked on this pass.
            return 0;
        }
    }
    return 1;
}

// Returns true when the channel centred at frecuencia with width ancho overlaps an on-air RF
// output of this module, other than the output given by macModulo and numSalida. An overlap means
// an equal centre, or an edge of the other channel lying strictly inside the candidate range.
bool tModulo::checkFrecuenciaSalidas(const std::string& macModulo, uint16_t numSalida, uint32_t frecuencia,
                                     uint16_t ancho) {
    const uint32_t inferior = frecuencia - ancho / 2;
    const uint32_t superior = frecuencia + ancho / 2;
    // Edges that only touch are not an overlap. For example, the candidate 482000 with ancho 8000
    // spans 478000 to 486000; a channel at 490000 has its lower edge at 486000, which is not
    // strictly inside, so it counts as free.
    auto dentro = [&](uint32_t borde) { return borde > inferior && borde < superior; };
    for (const std::shared_ptr<tSalidaMem>& salida : salidasRF) {
        if (salida == nullptr || salida->getModoSalidaModulacion() != MODULACION_EN_AIRE) continue;
        // The output being checked is skipped only when macModulo equals this module's own MAC.
        if (mac == macModulo && salida->idSalida == numSalida) continue;
        const uint32_t centro = salida->getFrecuencia();
        const uint32_t mitad = pasoCanal(salida->getAnchoBanda()) / 2;
        // Only the other channel's edges are tested. When both widths are equal, any partial
        // overlap puts one of those edges inside the range.
        if (centro == frecuencia || dentro(centro - mitad) || dentro(centro + mitad)) return true;
    }
    return false;
}

// Runs only when cargarServiciosPendiente is set, which cargarEntradas does. This method does not
// clear the flag itself.
void tModulo::cargarServicios() {
    if (!cargarServiciosPendiente) return;
    logMascara(MASCARA_INFO, LOG_DEBUG, "******* Loading services to memory *******");
    // The service list needs its owning module; the pointer is set only once.
    if (!servicios.tieneModulo()) servicios.modulo = this;
    servicios.cargarServicios(mac);
}

// Rebuilds the CAM list from scratch, using the count that getNumCAMs gives.
void tModulo::cargarCAMs() {
    logMascara(MASCARA_INFO, LOG_DEBUG, "******* Loading CAMs (%i) to memory    *******", getNumCAMs());
    cams.clear();
    cams.addCAMs(getNumCAMs());
}

// Adds one CAM by number and keeps the others. actualizarEstadosCam uses it when a status arrives
// for a CAM that is not yet in memory.
void tModulo::cargarCAM(uint16_t numero) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "******* Loading CAM (%i) to memory    *******", numero);
    cams.addCAM(numero);
}

}  // namespace vornal
