// The module proxy's part of the network NIT, SDT and TOT: what it needs,
// what it adds to the network tables and the sends of the table files.
#include <chrono>
#include <cstdio>

#include <zvkdb/Tables.h>

#include "model/globales.h"
#include "modulo.h"
#include <platform/reloj.h>

namespace vornal {

namespace {

const int TIMEOUT_TABLAS_MS = 5000;
// Each SI table file is written at most this many times, with no pause between tries.
const int INTENTOS_ENVIO = 3;
const uint16_t TABLA_NIT_ACTUAL = 0x40;
const uint16_t TABLA_SDT_ACTUAL = 0x42;
// Summary types for rdFicheroResumen: the MUX summary feeds the SDT version check and the NIT
// summary feeds ResumenNIT.
const int RESUMEN_MUX = 2;
const int RESUMEN_NIT = 1;
// An input must stay synced this long before its NIT may be regenerated.
const auto ESPERA_SINCRONIA = std::chrono::seconds(30);

// SI table file types of wrFicheroTablasSI.
const int FICHERO_NIT = 0;
const int FICHERO_SDT = 1;
const int FICHERO_SDT_OTHER = 2;
const int FICHERO_TOT = 5;

// An RF output takes part in signalling when it is active and in modulation mode 3, the same mode
// checkSalidas treats as on air.
bool salidaRFValida(const std::shared_ptr<tSalidaMem>& s) {
    return s != nullptr && s->activo == 1 && s->getModoSalidaModulacion() == 3;
}

// An IP output needs both the in-memory activo and the value getActivo returns to be 1.
bool salidaIPValida(const std::shared_ptr<tSalidaMem>& s) {
    return s != nullptr && s->activo == 1 && s->getActivo() == 1;
}

// False, with the remote fault line, when the last call on the client
// failed or there is no client.
bool remotoCorrecto(const XmlrpcClient* cliente, int linea) {
    if (cliente != nullptr && !cliente->fault) return true;
    logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing REMOTE module (2). Code error : %d in file %s, line %d\n",
               cliente != nullptr ? cliente->faultCode : XmlrpcClient::FAULT_NOT_CONNECTED, __FILE__, linea);
    return false;
}

// TSID and ONID of the first section of SI table bytes; false when too short
// to hold them.
bool idsPrimeraSeccion(const std::vector<unsigned char>& datos, uint16_t& tsid, uint16_t& onid) {
    // In an SDT section these are the transport_stream_id and original_network_id fields, read
    // big-endian: bytes 0x00 and 0x05 at 3 and 4 give TSID 5.
    if (datos.size() < 10) return false;
    tsid = static_cast<uint16_t>((datos[3] << 8) | datos[4]);
    onid = static_cast<uint16_t>((datos[8] << 8) | datos[9]);
    return true;
}

}  // namespace

// Returns a bit mask. Value 1 means the NIT should be regenerated. Value 2 means an input with
// selected services is unsynced, or has been synced for less than ESPERA_SINCRONIA. For example,
// an unsynced input with flagNIT set gives 3. Inactive inputs, and inputs with no selected
// service, are ignored.
uint8_t tModulo::necesitaGenerarNIT() {
    uint8_t necesidad = 0;
    for (const auto& e : entradas) {
        if (e == nullptr || e->activo != 1 || servicios.haySeleccionadoEnEntrada(e->idEntrada) == 0) continue;
        logMascara(MASCARA_SINCRO, LOG_DEBUG, "ESTADO SYNC %i entrada %i: ", e->estadoSync, e->idEntrada);
        // Losing sync resets estadoSyncAnterior, so the wait starts again when sync returns.
        if (e->estadoSync == 0) {
            e->estadoSyncAnterior = 0;
            necesidad |= 2;
            if (e->flagNIT) necesidad |= 1;
            logMascara(MASCARA_SINCRO, LOG_DEBUG,
                       "Entrada NO sincronizada. Modulo con MAC MAC %s entrada: %i return value: %i", mac.c_str(),
                       e->idEntrada, necesidad);
            continue;
        }
        logMascara(MASCARA_SINCRO, LOG_DEBUG,
                   "Entrada SI Sincronizada. Modulo con MAC %s entrada: %i, return value: %i. EstadoSync %i "
                   "EstadoSync_anterior %i",
                   mac.c_str(), e->idEntrada, necesidad, e->estadoSync, e->estadoSyncAnterior);
        const Instante instante = ahora();
        // The first pass after sync records the moment; later passes measure the wait from it.
        if (e->estadoSyncAnterior == 0) {
            e->horaSync = instante;
            e->estadoSyncAnterior = e->estadoSync;
        }
        logMascara(MASCARA_SINCRO, LOG_DEBUG, "Podemos regenerar NIT para modulo con MAC %s", mac.c_str());
        if (instante - e->horaSync < ESPERA_SINCRONIA) {
            necesidad |= 2;
            logMascara(MASCARA_SINCRO, LOG_DEBUG,
                       "No ha pasado suficiente tiempo. NO se puede regenerar. MAC %s return value: %i", mac.c_str(),
                       necesidad);
        }
        if (e->flagNIT) necesidad |= 1;
    }
    // flagGenerarNIT forces value 1 and keeps any wait bit already set.
    if (flagGenerarNIT) return necesidad | 1;
    // Once value 1 is set there is no need to look at the RF outputs.
    if ((necesidad & 1) != 0) return necesidad;
    for (const auto& s : salidasRF)
        if (s != nullptr && s->flagGenerarNIT != 0) necesidad |= 1;
    return necesidad;
}

void tModulo::limpiarFlagsNIT() {
    flagGenerarNIT = false;
    for (const auto& e : entradas)
        if (e != nullptr) e->flagNIT = false;
    for (const auto& s : salidasRF)
        if (s != nullptr) s->flagGenerarNIT = 0;
}

// Does nothing unless estadoComunicacion is 1. For each active input it reads a summary of type
// tipoResumen and writes ResumenNIT to the input's global row. A NIT summary longer than 2 bytes
// is parsed into the text; any other summary writes an empty text. Returns 0 at the first remote
// or database error, and later inputs are left untouched.
int tModulo::actualizarResumenNITEntradas(int tipoResumen) {
    if (estadoComunicacion != 1) return 0;
    for (const auto& e : entradas) {
        if (e == nullptr || e->activo == 0) continue;
        logMascara(MASCARA_SINCRO, LOG_DEBUG, "TIPO RESUMEN %i", tipoResumen);
        std::vector<char> resumen;
        if (cliente != nullptr) cliente->rdFicheroResumen(e->idEntrada, tipoResumen, resumen, TIMEOUT_TABLAS_MS);
        if (!remotoCorrecto(cliente.get(), __LINE__)) return 0;
        std::string texto;
        if (tipoResumen == RESUMEN_NIT && resumen.size() > 2) e->procesarResumenNIT(resumen, texto);

        vornaldb::CDB* bd = bdConfigGlobal.get();
        if (bd == nullptr) {
            logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n",
                       -1, __FILE__, __LINE__);
            return 0;
        }
        vornaldb::tEntradasGlobal fila;
        char clave[8];
        // Eight bytes hold any 16-bit id: five digits plus the NUL.
        snprintf(clave, sizeof clave, "%hu", e->idEntradasGlobal);
        fila.setValue("idEntradasGlobal", clave, false);
        fila.setValue("ResumenNIT", texto.c_str(), true);
        fila.update(bd);
        if (bd->fault) {
            logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n",
                       bd->faultCode, __FILE__, __LINE__);
            bd->Rollback();
            return 0;
        }
    }
    return 1;
}

// Returns 1 whenever the remote call succeeded, even if no bytes came back.
int tModulo::leerTablaSIEntrada(uint16_t numEntrada, uint16_t idTabla, std::vector<char>& datos, uint16_t ext1,
                                uint16_t ext2, uint16_t ext3) {
    if (cliente != nullptr)
        cliente->rdFicheroTablasSI(numEntrada, idTabla, ext1, ext2, ext3, datos, TIMEOUT_TABLAS_MS);
    return remotoCorrecto(cliente.get(), __LINE__) ? 1 : 0;
}

// Adds the current NIT of each input, read with its NIT_NID as the first extension, as a pattern
// to nit. Inputs whose read fails or returns no bytes are skipped with a log.
void tModulo::fusionarNITEntradas(tNIT& nit) {
    for (const auto& e : entradas) {
        if (e == nullptr) continue;
        logMascara(MASCARA_INFO, LOG_INFO, "Procesamos NIT patron de modulo %i y entrada %i", 0, e->idEntrada);
        std::vector<char> datos;
        if (leerTablaSIEntrada(e->idEntrada, TABLA_NIT_ACTUAL, datos, e->NIT_NID, 0, 0) == 0) {
            logMascara(MASCARA_INFO, LOG_WARNING, "No existe la NIT actual");
            continue;
        }
        logMascara(MASCARA_INFO, LOG_DEBUG, "DATOS RECIBIDOS %i", static_cast<int>(datos.size()));
        if (datos.empty())
            logMascara(MASCARA_INFO, LOG_WARNING, "NIT sin completar en el modulo. La omitimos");
        else
            nit.addNITPatron(datos);
    }
}

// Sets numEntrada and idTabla from the first summary entry, over all inputs, whose id equals
// networkId. When nothing matches both are left unchanged, so the caller's preset values stand.
void tModulo::buscarEntradaConNIT(uint16_t networkId, uint16_t& numEntrada, uint16_t& idTabla) {
    for (const auto& e : entradas) {
        if (e == nullptr) continue;
        for (const auto& par : e->tablasResumen) {
            if (par.second.id != networkId) continue;
            numEntrada = e->idEntrada;
            idTabla = par.second.tablaId;
            return;
        }
    }
}

// Records each input's TS as TSID + 65536 * ONID, so TSID 5 with ONID 2 gives 131077. It then adds
// one entry, keyed by TSID, for each valid RF output. An output whose TSID is already in
// nit.salidas is skipped, so the first one wins.
void tModulo::anadirSalidasNIT(tNIT& nit) {
    for (const auto& e : entradas)
        if (e != nullptr) nit.input_ts_ids.emplace_back(static_cast<uint32_t>(e->TSID + 65536u * e->ONID));
    for (const auto& s : salidasRF) {
        if (s == nullptr) continue;
        logMascara(MASCARA_SINCRO, LOG_INFO, "NIT SALIDA %i", s->idSalida);
        if (!salidaRFValida(s) || nit.salidas.count(s->TSID) != 0) continue;
        datos_salidas d;
        d.ModoSalidaRF = s->getModoSalidaRF();
        d.TSID = s->TSID;
        d.ONID = s->ONID;
        d.Frecuencia = s->getFrecuencia();
        d.Ancho_Banda = s->getAnchoBanda();
        d.Modo_OFDM = s->getModoOFDM();
        d.Intervalo_Guarda = s->getIntervaloGuarda();
        d.Constelacion = s->getConstelacion();
        d.Code_Rate = s->getCodeRate();
        d.Espectro_Salida = s->getEspectroSalida();
        d.Modo_Salida_Modulacion = s->getModoSalidaModulacion();
        d.Symbol_Rate = s->getSymbolRateSalida();
        for (const tServicioMem& sv : servicios)
            if (sv.Seleccionado == 1 && sv.NumSalida == s->idSalida) d.servicios.emplace(sv.SID, sv.datosServicio());
        nit.salidas.emplace(s->TSID, std::move(d));
    }
}

// Returns 1 after the first successful write, and 0 for empty data or when every try fails.
int tModulo::enviarTablaSI(int tipoFichero, uint16_t numSalida, const std::vector<char>& datos) {
    if (datos.empty()) {
        logMascara(MASCARA_SINCRO, LOG_ERR, "enviaTablaSI. ERROR: Datos a enviar vacios, tipo tabla %i, num salida %i",
                   tipoFichero, numSalida);
        return 0;
    }
    for (int intento = 1; intento <= INTENTOS_ENVIO; ++intento) {
        if (cliente != nullptr) cliente->wrFicheroTablasSI(tipoFichero, numSalida, datos, TIMEOUT_TABLAS_MS);
        if (cliente != nullptr && !cliente->fault) {
            logMascara(MASCARA_SINCRO, LOG_INFO, "The table %i has been sent to the module %s", tipoFichero,
                       mac.c_str());
            return 1;
        }
        logMascara(MASCARA_SINCRO, LOG_ERR,
                   "Error sending the table %i to REMOTE module. Code error : %d in file %s, line %d. Attemp %i\n",
                   tipoFichero, cliente != nullptr ? cliente->faultCode : XmlrpcClient::FAULT_NOT_CONNECTED,
                   __FILE__, __LINE__, intento);
    }
    return 0;
}

// Sends when flagEnviarNIT or nitSolicitada is set, and only while communication is up. Only
// flagEnviarNIT is cleared, and only after a successful send.
void tModulo::enviarNIT(const std::vector<char>& datos) {
    if (!flagEnviarNIT && !nitSolicitada) return;
    if (estadoComunicacion != 1) return;
    if (enviarTablaSI(FICHERO_NIT, 0, datos) == 0) return;
    logMascara(MASCARA_SINCRO, LOG_NOTICE, "NIT sends to module with MAC %s", mac.c_str());
    flagEnviarNIT = false;
}

// The flag is cleared only after a successful send, so a failed TOT is sent again on the next
// call.
void tModulo::enviarTOT(const std::vector<char>& datos) {
    if (estadoComunicacion != 1 || !flagEnviarTOT) return;
    if (enviarTablaSI(FICHERO_TOT, 0, datos) == 0) return;
    logMascara(MASCARA_SINCRO, LOG_NOTICE, "Sending TOT to module with MAC %s", mac.c_str());
    flagEnviarTOT = false;
}

// Returns true when flagGenerarSDT is set, when an input's SDT version changed while its flagSDT
// is set, or when any output already has flagGenerarSDT. In the first two cases every RF and IP
// output is also marked to regenerate.
bool tModulo::necesitaGenerarSDT() {
    logMascara(MASCARA_SINCRO, LOG_DEBUG, "flagGenerarSDT %i para modulo con MAC %s", flagGenerarSDT ? 1 : 0,
               mac.c_str());
    bool necesita = flagGenerarSDT;
    for (const auto& e : entradas) {
        if (e == nullptr) continue;
        std::vector<char> resumen;
        if (cliente != nullptr) cliente->rdFicheroResumen(e->idEntrada, RESUMEN_MUX, resumen, TIMEOUT_TABLAS_MS);
        // One input whose summary cannot be read does not hold back the
        // SDTs of the others.
        if (!remotoCorrecto(cliente.get(), __LINE__)) continue;
        // actualizarVersionSDT runs for every readable input, even after necesita is already true,
        // so each input's stored version stays current.
        if (e->actualizarVersionSDT(resumen) && e->flagSDT) necesita = true;
    }
    if (necesita) {
        salidasRF.setFlagGenerarSDT();
        salidasIP.setFlagGenerarSDT();
        return true;
    }
    for (const tSalidasMemVector* lista : {&salidasRF, &salidasIP}) {
        for (const auto& s : *lista) {
            if (s == nullptr) continue;
            logMascara(MASCARA_SINCRO, LOG_DEBUG, "flagGenerarSDT %i para modulo con MAC %s y la salida %i",
                       s->flagGenerarSDT, mac.c_str(), s->idSalida);
            if (s->flagGenerarSDT != 0) return true;
        }
    }
    return false;
}

// Builds sdtPatron from the current SDTs of synced inputs. Each valid output then generates its
// SDT from that pattern, while invalid outputs drop theirs. Returns the OR of the outputs'
// results. All SDT flags and the pattern are cleared afterwards. When there are no inputs or no
// outputs it returns 0 with the flags kept.
uint8_t tModulo::generarSDT(uint16_t modoScrambling) {
    logMascara(MASCARA_SINCRO, LOG_INFO, "------- Building the new SDT table for modulo with MAC :  %s -------",
               mac.c_str());
    if (entradas.empty()) {
        logMascara(MASCARA_SINCRO, LOG_ERR, "Modulo SIN entradas. No se genera la SDT para este módulo.");
        return 0;
    }
    sdtPatron.clear();
    sdtPatron.reserve(entradas.size());
    if (salidasRF.empty() && salidasIP.empty()) {
        logMascara(MASCARA_SINCRO, LOG_ERR, "Modulo SIN salidas. No se genera la SDT para este módulo.");
        return 0;
    }
    for (const auto& e : entradas) {
        // Only inputs with estadoSync equal to 1 give a pattern.
        if (e == nullptr || e->estadoSync != 1) continue;
        std::vector<char> datos;
        if (leerTablaSIEntrada(e->idEntrada, TABLA_SDT_ACTUAL, datos, e->TSID, e->ONID, 0) == 0) {
            logMascara(MASCARA_SINCRO, LOG_WARNING, "Impossible to get the SDT of MODULE with MAC %s and input %i",
                       mac.c_str(), e->idEntrada);
        } else if (!datos.empty()) {
            sdtPatron.addSDTPatron(datos);
            logMascara(MASCARA_SINCRO, LOG_DEBUG, "Añadiendo SDT patron de entrada %i", e->idEntrada);
        }
    }
    uint8_t adoptada = 0;
    for (const auto& s : salidasRF) {
        if (s == nullptr) continue;
        if (salidaRFValida(s))
            adoptada |= s->generarSDT(modoScrambling);
        else
            s->sdtActual.reset();
    }
    for (const auto& s : salidasIP) {
        if (s == nullptr) continue;
        if (salidaIPValida(s))
            adoptada |= s->generarSDT(modoScrambling);
        else
            s->sdtActual.reset();
    }
    // The flags are cleared even when some input SDTs could not be read.
    limpiarFlagsSDT();
    sdtPatron.clear();
    return adoptada;
}

void tModulo::limpiarFlagsSDT() {
    flagGenerarSDT = false;
    for (const auto& e : entradas) {
        if (e == nullptr) continue;
        logMascara(MASCARA_SINCRO, LOG_DEBUG, "IN%d: resetFlagSDT ", e->idEntrada);
        e->flagSDT = false;
    }
    for (const tSalidasMemVector* lista : {&salidasRF, &salidasIP})
        for (const auto& s : *lista)
            if (s != nullptr) s->flagGenerarSDT = 0;
}

// Adds the SDT other of each valid RF output, keyed by its TSID; emplace keeps the first entry for
// a TSID.
void tModulo::anadirSDTOtherRed(std::map<uint16_t, std::vector<unsigned char>>& sdtOther) {
    for (const auto& s : salidasRF) {
        if (!salidaRFValida(s)) continue;
        std::vector<char> datos;
        s->getSDTOther(datos);
        if (!datos.empty()) sdtOther.emplace(s->TSID, std::vector<unsigned char>(datos.begin(), datos.end()));
    }
}

// Sums the data_size of the current SDTs of valid RF outputs; outputs with no SDT add nothing.
uint32_t tModulo::getTamanoSDTRed() {
    uint32_t total = 0;
    for (const auto& s : salidasRF)
        if (salidaRFValida(s) && s->sdtActual != nullptr) total += s->sdtActual->data_size;
    return total;
}

void tModulo::enviarSDT(const std::map<uint16_t, std::vector<unsigned char>>& sdtOtherRed) {
    if (estadoComunicacion != 1 || !flagEnviarSDT) return;
    bool todoEnviado = true;
    // Sends one output's SDT. RF outputs also get the network's SDT other: the concatenated
    // sections whose first-section TSID or ONID differ from the output's own, so an output is
    // never told about itself as other. Sections too short to hold the ids are left out.
    const auto enviadas = [&](const std::shared_ptr<tSalidaMem>& s, bool conOther) {
        std::vector<char> sdt;
        s->getSDT(sdt);
        bool ok = enviarTablaSI(FICHERO_SDT, s->idSalida, sdt) != 0;
        if (conOther) {
            std::vector<char> other;
            for (const auto& par : sdtOtherRed) {
                uint16_t tsid = 0, onid = 0;
                if (!idsPrimeraSeccion(par.second, tsid, onid)) continue;
                if (tsid != s->TSID || onid != s->ONID) other.insert(other.end(), par.second.begin(), par.second.end());
            }
            // The SDT other is sent even when the SDT failed, and ok stays false if either send
            // failed.
            if (!other.empty()) ok = enviarTablaSI(FICHERO_SDT_OTHER, s->idSalida, other) != 0 && ok;
        }
        if (ok)
            logMascara(MASCARA_SINCRO, LOG_INFO, " Sending SDT to module with MAC %s output %i", mac.c_str(),
                       s->idSalida);
        todoEnviado = todoEnviado && ok;
    };
    for (const auto& s : salidasRF)
        if (salidaRFValida(s)) enviadas(s, true);
    for (const auto& s : salidasIP)
        if (salidaIPValida(s)) enviadas(s, false);
    // A failed send keeps the flag, so the next signalling pass sends again.
    if (todoEnviado) flagEnviarSDT = false;
}

// Types 1 and 99 look in the RF list first and fall back to the IP list; any other type looks only
// in the IP list. An unknown number is only logged.
void tModulo::setFlagGenerarSDTSalida(uint16_t numSalida, uint16_t tipoSalida) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "num_salida %i tipo_salida %i", numSalida, tipoSalida);
    std::shared_ptr<tSalidaMem> s;
    if (tipoSalida == 1 || tipoSalida == 99) s = salidasRF.getSalida(numSalida);
    if (s == nullptr) s = salidasIP.getSalida(numSalida);
    if (s == nullptr) {
        logMascara(MASCARA_INFO, LOG_WARNING, "No existe la salida %i en el modulo con MAC %s", numSalida,
                   mac.c_str());
        return;
    }
    s->flagGenerarSDT = 1;
}

}  // namespace vornal
