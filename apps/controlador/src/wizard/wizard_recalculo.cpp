// The wizard's service recalculation: the allocation built from the wizard
// data, the global tables rewritten from its result (registrations, inputs
// and their tuner rows, logical and RF outputs, output services and PIDs) and
// the result in the wizard log.
#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <json-c/json.h>

#include <headendcommon/identity.h>
#include <serviceplan/recalculo.h>
#include <zvkdb/CSqlite3.h>
#include <zvkdb/Tables.h>

#include "cabecera_default.h"
#include "model/globales.h"
#include "wizard_filas.h"

namespace vornal {

namespace {

// Wait time in milliseconds for the RedesModulos UPDATE.
const int ESPERA_MS = 5000;
// borrarTablasGlobales is tried at most this many times, 200 ms apart. That is six attempts and
// five sleeps, about one second in all.
const int INTENTOS_BORRADO = 6;
// Output bitrate given to the allocation when modoSalidaRF is 0.
const uint32_t BITRATE_FIJO = 31670;
// Upper bound on the bitrate computed from symbol rate and constellation when modoSalidaRF is not
// 0.
const uint32_t BITRATE_TOPE = 54000;
// The tipoEntrada value of IP inputs. Such inputs are kept across the rewrite, unless the wizard
// itself uses this mode.
const int TIPO_ENTRADA_IP = 3;

using JsonPtr = std::unique_ptr<json_object, tCabecera::LiberarJsonC>;

// Each helper returns an owning JsonPtr. The overload of anadir that takes a JsonPtr hands that
// ownership to the parent object.
JsonPtr nuevoObjeto() { return JsonPtr(json_object_new_object()); }
JsonPtr nuevaLista() { return JsonPtr(json_object_new_array()); }
void anadir(json_object* o, const char* clave, int64_t valor) {
    json_object_object_add(o, clave, json_object_new_int64(valor));
}
void anadir(json_object* o, const char* clave, const std::string& valor) {
    // Passes an explicit length, so the stored string keeps any bytes after an embedded NUL.
    json_object_object_add(o, clave, json_object_new_string_len(valor.c_str(), int(valor.size())));
}
// release() moves the child into o. The object's lifetime then follows the parent, and the
// moved-from JsonPtr frees nothing.
void anadir(json_object* o, const char* clave, JsonPtr valor) { json_object_object_add(o, clave, valor.release()); }

// The database log line of the recalculation; false.
bool faltaBD(vornaldb::CDB* bd, const char* fichero, int linea) {
    logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database. Code error : %d in file %s, line %d\n", bd->faultCode,
               fichero, linea);
    return false;
}

template <class Fila>
bool insertar(vornaldb::CDB* bd, Fila& fila) {
    return fila.insert(bd) >= 0 && !bd->fault;
}

// The condition selecting one module input's rows by its MAC and number
// column; the MAC is matched as it is written, without wildcards.
std::string condicionEntrada(const std::string& mac, const char* columna, uint16_t numEntrada) {
    // Puts a backslash before each %, _ and backslash, and declares ESCAPE '\', so LIKE treats
    // these characters literally. For example, MAC "AA_BB" becomes the pattern AA\_BB and does not
    // match "AAXBB".
    std::string patron;
    for (char c : mac) {
        if (c == '%' || c == '_' || c == '\\') patron += '\\';
        patron += c;
    }
    // With mac "AA_BB", column fk_idNim and input 2, the result is WHERE MAC LIKE <sqlQuote of
    // AA\_BB> ESCAPE '\' AND fk_idNim=2.
    return "WHERE MAC LIKE " + vornaldb::sqlQuote(patron) + " ESCAPE '\\' AND " + columna + "=" +
           std::to_string(numEntrada);
}

// Points every row of that tuner table for the module input at the input row.
template <class Fila>
int reenlazarEntrada(const std::string& mac, const char* columna, uint16_t numEntrada, uint16_t idEntrada) {
    vornaldb::CDB* bd = bdConfigGlobal.get();
    Fila fila;
    ponerNumero(fila.fk_idEntradasGlobal, idEntrada);
    fila.updateWhere(bd, condicionEntrada(mac, columna, numEntrada));
    if (bd->fault) {
        faltaBD(bd, "cabecera", __LINE__);
        return 0;
    }
    return 1;
}

// An IP input, which the wizard does not describe, with the keys of its
// IptvOttGlobal rows: written again after the wizard's inputs, its rows
// following it to its new id.
struct EntradaIP {
    // The EntradasGlobal row as it was read, owned here, and inserted again later by
    // reescribirEntradasIP.
    std::unique_ptr<vornaldb::tEntradasGlobal> fila;
    // The idIptvOttGlobal keys, as text, of the rows that pointed at this input when it was read.
    std::vector<std::string> sintonizadores;
};

// The IP inputs of the headend and their IptvOttGlobal rows (those of the
// same module naming them), before the wizard empties EntradasGlobal.  None
// when the wizard's own input mode is the IP one: it empties IptvOttGlobal.
bool leerEntradasIP(vornaldb::CDB* bd, int modoEntrada, std::vector<EntradaIP>& entradas) {
    // In IP mode the vector stays empty and the function reports success.
    if (modoEntrada == TIPO_ENTRADA_IP) return true;
    auto* filas = vornaldb::tEntradasGlobal::select(
        bd, "WHERE tipoEntrada = " + std::to_string(TIPO_ENTRADA_IP) + " ORDER BY idEntradasGlobal", "*");
    if (filas == nullptr || bd->fault) {
        vornaldb::tEntradasGlobal::freeVector(filas);
        return false;
    }
    // Each row's ownership moves into a unique_ptr, so only the container is deleted next; the
    // rows live on in the entries.
    for (vornaldb::tEntradasGlobal* f : *filas) entradas.push_back({std::unique_ptr<vornaldb::tEntradasGlobal>(f), {}});
    delete filas;
    for (EntradaIP& e : entradas) {
        auto* iptv = vornaldb::tIptvOttGlobal::select(
            bd,
            "WHERE fk_idEntradasGlobal = " + vornaldb::sqlQuote(e.fila->idEntradasGlobal.toString()) +
                " AND MAC = " + vornaldb::sqlQuote(e.fila->MAC.toString()) + " COLLATE NOCASE ORDER BY idIptvOttGlobal",
            "idIptvOttGlobal");
        if (iptv == nullptr || bd->fault) {
            vornaldb::tIptvOttGlobal::freeVector(iptv);
            return false;
        }
        for (const vornaldb::tIptvOttGlobal* i : *iptv) e.sintonizadores.push_back(i->idIptvOttGlobal.toString());
        vornaldb::tIptvOttGlobal::freeVector(iptv);
    }
    return true;
}

// The IP inputs written again, new ids given by the database, and their
// IptvOttGlobal rows pointed at them; then the IptvOttGlobal rows that name
// no IP input of their module (their input was emptied with the others) are
// removed, for the synchronisation to take them again from the module.
bool reescribirEntradasIP(vornaldb::CDB* bd, std::vector<EntradaIP>& entradas) {
    for (EntradaIP& e : entradas) {
        // id is the value returned by insert; it is treated as the new row's id and written to the
        // input's IptvOttGlobal rows.
        const int id = e.fila->insert(bd);
        if (id < 0 || bd->fault) return false;
        for (const std::string& clave : e.sintonizadores) {
            vornaldb::tIptvOttGlobal fila;
            ponerNumero(fila.fk_idEntradasGlobal, id);
            // Each saved IptvOttGlobal row is addressed by its own key and pointed at the
            // reinserted input.
            fila.updateWhere(bd, "WHERE idIptvOttGlobal = " + vornaldb::sqlQuote(clave));
            if (bd->fault) return false;
        }
    }
    // Removes every IptvOttGlobal row whose (fk_idEntradasGlobal, MAC) pair no longer names an IP
    // row in EntradasGlobal. Rows of inputs emptied by the wizard and not reinserted go with it.
    vornaldb::tIptvOttGlobal::deleteWhere(
        bd, "WHERE NOT EXISTS (SELECT 1 FROM EntradasGlobal e WHERE e.idEntradasGlobal = "
            "IptvOttGlobal.fk_idEntradasGlobal AND e.MAC = IptvOttGlobal.MAC COLLATE NOCASE AND e.tipoEntrada = " +
                std::to_string(TIPO_ENTRADA_IP) + ")");
    return !bd->fault;
}

// The allocation service of a wizard service.
tServicioPtr servicioAsignacion(const sDatosServicio& s, uint32_t& peak) {
    // peak is an out-parameter, used by the caller for its log line. A transcoded service is
    // forced to type 1, peak 7000 and output format 1, whatever the wizard gave.
    uint16_t tipo = s.Tipo;
    uint16_t formatoSalida = s.VideoFormat;
    peak = s.Video_Peak_Bit_Rate;
    if (s.Transcoded == 1) {
        tipo = 1;
        peak = 7000;
        formatoSalida = 1;
    }
    // Class 1 when the service is decrypted, 2 otherwise.
    const uint16_t clase = s.Descifrar != 0 ? 1 : 2;
    // Non-clones use the constructor that takes the CA PID counts. Clones use the other one, which
    // takes SID_Padre instead. DuplicadoClonado is later derived from a nonzero Parent_SID.
    if (s.Servicio_Clonado == 0)
        return std::make_shared<tRec_Servicio>(s.OSID, s.SID, s.LCN, 1, 65535, s.Descifrar, s.numPIDsCA,
                                               s.numMaxPIDsCA, peak, peak, tipo, s.VideoFormat, formatoSalida,
                                               s.NombreEntrada, s.Nombre, s.NombreForzado, s.Transcoded, s.ONID,
                                               s.TSID, clase, s.Satellite_id);
    return std::make_shared<tRec_Servicio>(s.OSID, s.SID, s.LCN, 1, 65535, s.Descifrar, tipo, s.VideoFormat,
                                           formatoSalida, s.NombreEntrada, s.Nombre, peak, s.NombreForzado,
                                           s.Transcoded, s.ONID, s.TSID, clase, s.SID_Padre, s.Satellite_id);
}

// Writes one input of a result module: its EntradasGlobal row, its tuner
// row in the table of the input mode and the other two modes' rows pointed
// at it; the input's log object and frequency filled.  False on a failure.
bool escribirEntrada(tCabecera& cab, zvk_json& w, const std::string& mac, const tRec_Entrada& entrada,
                     json_object* jEntrada, std::map<uint16_t, uint32_t>& frecuencias) {
    // Order of writes: the EntradasGlobal row, then the tuner row of the input mode pointing at
    // it, then the other two modes' tuner rows for the same MAC and input re-pointed at it. The
    // three tuner tables then agree on the new input id.
    vornaldb::CDB* bd = bdConfigGlobal.get();
    const int modo = w.modoEntradaRF;
    const uint16_t num = entrada.NumEntrada;
    // satId is the key compared with each muxEntradas index when the input's frequency is looked
    // up.
    const uint16_t satId = entrada.getSatIdfromService();
    logMascara(MASCARA_INFO, LOG_INFO,
               "********* Configuring the input %i of the Module with MAC %s and ONID %i TSID %i sat_id %i "
               "modoEntradaRFmodulos %i",
               num, mac.c_str(), entrada.ONID, entrada.TSID, satId, modo);
    // An input counts as active when TSID or ONID is nonzero. With both 0 the input gets Activo 0,
    // frequency 0 in the map, and a tuner row in standby.
    const bool activa = entrada.TSID != 0 || entrada.ONID != 0;

    vornaldb::tEntradasGlobal filaEntrada;
    ponerTexto(filaEntrada.MAC, mac);
    ponerNumero(filaEntrada.tipoEntrada, modo);
    ponerNumero(filaEntrada.TSID, entrada.TSID);
    ponerNumero(filaEntrada.ONID, entrada.ONID);
    ponerNumero(filaEntrada.Activo, activa ? 1 : 0);
    ponerTexto(filaEntrada.ResumenNIT, "0");
    ponerNumero(filaEntrada.fk_idEntrada, num);
    ponerNumero(filaEntrada.Estado, 1);
    if (!insertar(bd, filaEntrada)) return faltaBD(bd, "cabeceraDefault", __LINE__);
    // The id placed in idEntradasGlobal after the insert is parsed from its text and narrowed to
    // 16 bits.
    const uint16_t idEntrada = static_cast<uint16_t>(std::stoi(filaEntrada.idEntradasGlobal.toString()));

    // Modes outside 0 to 2, such as the IP mode 3, stop after the EntradasGlobal row. There is no
    // tuner row, no log fields and no frequency entry, and the input still counts as written.
    if (modo < 0 || modo > 2) {
        logMascara(MASCARA_INFO, LOG_INFO, "Correctly Configured the input %i of the Module with MAC %s *****************",
                   num, mac.c_str());
        return true;
    }
    anadir(jEntrada, "Num_Entrada", num);

    const sDatosMuxEntrada* mux = nullptr;
    if (!activa) {
        anadir(jEntrada, "Activo", 0);
        // emplace keeps any frequency already stored for the same input number.
        frecuencias.emplace(num, 0);
    } else {
        anadir(jEntrada, "Activo", 1);
        anadir(jEntrada, "TSID", entrada.TSID);
        anadir(jEntrada, "ONID", entrada.ONID);
        // The first multiplex whose index equals satId is used. An active input with no such
        // multiplex fails the whole recalculation.
        for (const sDatosMuxEntrada& m : w.muxEntradas) {
            logMascara(MASCARA_INFO, LOG_DEBUG,
                       modo == 0 ? "datosMuxEntrada.index %i == %i sat_id" : "datosMuxEntrada.index %i == %i mux_entrada",
                       m.index, satId);
            if (m.index == satId) {
                mux = &m;
                break;
            }
        }
        if (mux == nullptr) {
            logMascara(MASCARA_INFO, LOG_ERR, "ERROR: Impossible to find the frequency of the TSID %i and ONID %i.",
                       entrada.TSID, entrada.ONID);
            return false;
        }
        logMascara(MASCARA_INFO, LOG_DEBUG, "TSID %u ONID %u frec %lu", mux->TSID, mux->ONID,
                   static_cast<unsigned long>(mux->Frecuencia));
        frecuencias.emplace(num, mux->Frecuencia);
    }

    bool insertado = false;
    if (modo == 0) {
        vornaldb::tNimGlobal nim;
        ponerTexto(nim.MAC, mac);
        ponerNumero(nim.fk_idNim, num);
        ponerNumero(nim.Estado, 1);
        ponerNumero(nim.SymbolRate, 22000);
        if (mux == nullptr) {
            ponerNumero(nim.Frequency, 2150);
            ponerNumero(nim.banda_FI, 0);
            ponerNumero(nim.fe, 11900);
            ponerNumero(nim.STANDBY, 1);
            ponerNumero(nim.DiSEqC, 0);
        } else {
            const uint32_t f = mux->Frecuencia;
            int banda = mux->Banda;
            int64_t fi = 0;
            // With bandaSatelite 0 a band above 1 is chosen by usarOsciladorAlto, and the IF is
            // the frequency minus the selected oscillator. For example, 11700 against an
            // oscillator of 10600 gives 1100. Otherwise the band is 0 and the IF is the C-band
            // oscillator minus the frequency, for example 5150 - 3800 = 1350.
            if (w.bandaSatelite == 0) {
                if (banda > 1) banda = cab.multiSwitch.usarOsciladorAlto(int32_t(f), w.Oscilador_bajo, w.Oscilador_alto) ? 1 : 0;
                fi = int64_t(f) - (banda == 1 ? w.Oscilador_alto : w.Oscilador_bajo);
            } else {
                banda = 0;
                fi = int64_t(w.Oscilador_bandaC) - int64_t(f);
            }
            ponerNumero(nim.Frequency, fi);
            ponerNumero(nim.banda_FI, banda);
            ponerNumero(nim.fe, f);
            ponerNumero(nim.STANDBY, 0);
            ponerNumero(nim.DiSEqC, mux->Posicion);
            anadir(jEntrada, "Frecuencia", fi);
            anadir(jEntrada, "FrecuenciaSatelite", f);
            anadir(jEntrada, "SymbolRate", 22000);
            anadir(jEntrada, "Polaridad", 0);
            anadir(jEntrada, "Banda", banda);
            // The orbit is read from the DiSEqCGlobal rows written earlier in the same
            // transaction. It is 0 when the position has no row or its Orbita is null.
            auto* posiciones = vornaldb::tDiSEqCGlobal::selectByPosicion(bd, mux->Posicion);
            if (posiciones == nullptr) return faltaBD(bd, "cabeceraDefault", __LINE__);
            int64_t orbita = 0;
            if (!posiciones->empty() && posiciones->front()->Orbita.text != nullptr)
                orbita = std::strtol(posiciones->front()->Orbita.text, nullptr, 10);
            vornaldb::tDiSEqCGlobal::freeVector(posiciones);
            anadir(jEntrada, "Satelite", orbita);
        }
        ponerNumero(nim.fk_idEntradasGlobal, idEntrada);
        insertado = insertar(bd, nim);
    } else if (modo == 1) {
        vornaldb::tNimCOFDMGlobal nim;
        ponerTexto(nim.MAC, mac);
        ponerNumero(nim.fk_idNimCOFDM, num);
        ponerNumero(nim.Estado, 1);
        ponerNumero(nim.Hierarchy, 0);
        ponerNumero(nim.Frequency, mux != nullptr ? mux->Frecuencia : 0);
        ponerNumero(nim.Bandwidth, mux != nullptr ? mux->Bandwidth : 2);
        ponerNumero(nim.trackingStatusEn, mux != nullptr ? 1 : 0);
        // Without a multiplex, tracking is turned off and its TSID and ONID are set to -1.
        ponerNumero(nim.TSID_Tracking, mux != nullptr ? entrada.TSID : -1);
        ponerNumero(nim.ONID_Tracking, mux != nullptr ? entrada.ONID : -1);
        ponerNumero(nim.STANDBY, mux != nullptr ? 0 : 1);
        if (mux != nullptr) {
            anadir(jEntrada, "Frecuencia", mux->Frecuencia);
            anadir(jEntrada, "Ancho de Banda", mux->Bandwidth);
        }
        ponerNumero(nim.fk_idEntradasGlobal, idEntrada);
        insertado = insertar(bd, nim);
    } else {
        vornaldb::tNimQAMGlobal nim;
        ponerTexto(nim.MAC, mac);
        ponerNumero(nim.fk_idNimQAM, num);
        ponerNumero(nim.Estado, 1);
        ponerNumero(nim.Constelacion, 99);
        ponerNumero(nim.Frequency, mux != nullptr ? mux->Frecuencia : 0);
        ponerNumero(nim.SymbolRate, mux != nullptr ? mux->Entrada_SymbolRate : 6875);
        ponerNumero(nim.STANDBY, mux != nullptr ? 0 : 1);
        if (mux != nullptr) {
            anadir(jEntrada, "Frecuencia", mux->Frecuencia);
            anadir(jEntrada, "Ancho de Banda", 0);
        }
        ponerNumero(nim.fk_idEntradasGlobal, idEntrada);
        insertado = insertar(bd, nim);
    }
    if (!insertado) return faltaBD(bd, "cabeceraDefault", __LINE__);

    bool enlazado = false;
    // The two re-linkers run in order, and the && skips the second when the first fails. A failure
    // has already been logged by reenlazarEntrada, so it is just returned.
    if (modo == 0)
        enlazado = cab.actualizarEntradaNimCOFDM(mac, num, idEntrada) != 0 &&
                   cab.actualizarEntradaNimQAM(mac, num, idEntrada) != 0;
    else if (modo == 1)
        enlazado = cab.actualizarEntradaNim(mac, num, idEntrada) != 0 &&
                   cab.actualizarEntradaNimQAM(mac, num, idEntrada) != 0;
    else
        enlazado = cab.actualizarEntradaNimCOFDM(mac, num, idEntrada) != 0 &&
                   cab.actualizarEntradaNim(mac, num, idEntrada) != 0;
    if (!enlazado) return false;
    logMascara(MASCARA_INFO, LOG_INFO, "Correctly Configured the input %i of the Module with MAC %s *****************",
               num, mac.c_str());
    return true;
}

// The frequency of the first input multiplex carrying that stream, else the
// mode's default.
uint32_t frecuenciaDescartado(const zvk_json& w, uint16_t tsid, uint16_t onid, bool clon) {
    // The first multiplex matching both TSID and ONID wins. With no match the value falls back by
    // input mode: 2150 for mode 0, 474000 otherwise.
    for (const sDatosMuxEntrada& m : w.muxEntradas)
        if (m.TSID == tsid && m.ONID == onid) {
            logMascara(MASCARA_INFO, LOG_DEBUG, clon ? "TSID %hu ONID %hu frec %lu" : "TSID %u ONID %u frec %lu", m.TSID,
                       m.ONID, static_cast<unsigned long>(m.Frecuencia));
            return m.Frecuencia;
        }
    return w.modoEntradaRF == 0 ? 2150 : 474000;
}

// Builds the log entry for a service left in the allocation's remaining service maps or in its
// clone list. These entries are listed under ServiciosDescartados.
JsonPtr objetoDescartado(const zvk_json& w, const tRec_Servicio& s, bool clon) {
    JsonPtr o = nuevoObjeto();
    anadir(o.get(), "LCN", s.LCN);
    anadir(o.get(), "Entrada", frecuenciaDescartado(w, s.TSID, s.ONID, clon));
    anadir(o.get(), "SID", s.SID);
    anadir(o.get(), "TSID", s.TSID);
    anadir(o.get(), "ONID", s.ONID);
    anadir(o.get(), "OSID", s.OSID);
    anadir(o.get(), "Nombre", s.NombreSalida);
    anadir(o.get(), "VideoFormatSalida", s.VideoFormatSalida);
    anadir(o.get(), "Tipo", s.Tipo);
    anadir(o.get(), "Transcoding", s.transcoding);
    JsonPtr audios = nuevaLista();
    // One audio entry per PID in MapaPIDs, in map order, with its language and audio code.
    for (const auto& [id, pid] : s.MapaPIDs) {
        JsonPtr a = nuevoObjeto();
        anadir(a.get(), "Lang", pid->AudioCode);
        anadir(a.get(), "Audio", pid->CodigoAudio);
        json_object_array_add(audios.get(), a.release());
    }
    anadir(o.get(), "Audios", std::move(audios));
    return o;
}

}  // namespace

// Each of the four re-linkers differs only in its tuner table and the column that holds the input
// number.
int tCabecera::actualizarEntradaNimCOFDM(const std::string& mac, uint16_t numEntrada, uint16_t idEntrada) {
    return reenlazarEntrada<vornaldb::tNimCOFDMGlobal>(mac, "fk_idNimCOFDM", numEntrada, idEntrada);
}

int tCabecera::actualizarEntradaNimQAM(const std::string& mac, uint16_t numEntrada, uint16_t idEntrada) {
    return reenlazarEntrada<vornaldb::tNimQAMGlobal>(mac, "fk_idNimQAM", numEntrada, idEntrada);
}

int tCabecera::actualizarEntradaNim(const std::string& mac, uint16_t numEntrada, uint16_t idEntrada) {
    return reenlazarEntrada<vornaldb::tNimGlobal>(mac, "fk_idNim", numEntrada, idEntrada);
}

int tCabecera::actualizarEntradaIptvOtt(const std::string& mac, uint16_t numEntrada, uint16_t idEntrada) {
    return reenlazarEntrada<vornaldb::tIptvOttGlobal>(mac, "fk_idIptvOtt", numEntrada, idEntrada);
}

// Order of work: add the modules, output bitrates, services and audio PIDs to the allocation; run
// Main_Recalculo; save the IP inputs; empty the global tables; rewrite module registrations,
// inputs, outputs, services and PIDs; restore the IP inputs; record the unallocated services. Any
// failure returns 0 and leaves the rollback to the caller.
int tCabeceraDefault::recalcularConfiguracionWizard(uint16_t tsidInicial) {
    using Reloj = std::chrono::steady_clock;
    auto fallo = [] {
        logMascara(MASCARA_INFO, LOG_INFO, "RECALCULATION FINISHED WITH result %i", 0);
        return 0;
    };
    // Both the parsed wizard data and the log document must exist.
    if (!jsonWizard || !logWizard) return fallo();
    zvk_json& w = *jsonWizard;
    vornaldb::CDB* bd = bdConfigGlobal.get();
    auto* sqlite = dynamic_cast<vornaldb::CSqlite3*>(bd);
    // Only the concrete CSqlite3 exposes the connection, and sqlite3_changes on it decides between
    // update and insert below.
    if (sqlite == nullptr) return fallo();

    // The allocation runs without its pauses: it works inside the caller's
    // transaction, whose write lock the web back end waits for.
    tRecalculo recalculo;
    recalculo.setPausa({});
    logMascara(MASCARA_INFO, LOG_INFO, "STARTING RECALCULATION with wizard's configuration");
    const auto inicio = Reloj::now();

    std::set<std::string> macs;
    bool modulosOk = true;
    for (sDatosModulo& m : w.modulos) {
        logMascara(MASCARA_INFO, LOG_DEBUG, "Añadiendo %s", m.MAC.c_str());
        // Only modules with getTipoCabecera 0 join the allocation and the MAC set. The other
        // modules still get a RedesModulos row below.
        if (vornal::getTipoCabecera(m.Modelo) != 0) continue;
        macs.insert(m.MAC);
        m.bitrateCAM = 0;
        logMascara(MASCARA_INFO, LOG_DEBUG, "actualBitRateCAM %lu", static_cast<unsigned long>(m.bitrateCAM));
        // The module's input and output counts come from its model and are narrowed to 16 bits. A
        // result below 1 stops the loop.
        const int r = recalculo.addModulo(m.MAC, m.Modelo, static_cast<uint16_t>(getNumEntradasRFModulo(m.Modelo)),
                                          static_cast<uint16_t>(getNumSalidasRFModulo(m.Modelo)), 256, m.Master != 0);
        if (r < 1) {
            logMascara(MASCARA_INFO, LOG_WARNING, "ERROR, Impossible to add the module with MAC %s. Return value: %i",
                       m.MAC.c_str(), r);
            modulosOk = false;
            break;
        }
    }
    // Both modes are recorded before the module check, so they appear in the log document even
    // when adding a module failed.
    anotarLogWizard("ModoSalidaRF", w.modoSalidaRF);
    anotarLogWizard("ModoEntradaRF", w.modoEntradaRF);
    if (!modulosOk) return fallo();

    bool salidasOk = true;
    for (const sDatosSalida& s : w.salidas) {
        // Only active outputs with Modo_Salida_Modulacion 3 are configured. An output of a module
        // that is not in the allocation is only logged.
        if (s.Modo_Salida_Modulacion != 3 || s.Activo != 1) continue;
        if (macs.count(s.MAC) == 0) {
            logMascara(MASCARA_INFO, LOG_DEBUG, "Salida de un modulo que no está en el recalculo. Salida %i y MAC %s",
                       s.Num_Salida, s.MAC.c_str());
            continue;
        }
        uint32_t bitrate = BITRATE_FIJO;
        if (w.modoSalidaRF != 0) {
            // For example, symbol rate 6900 with constellation 2 gives 6900*6*921/1000 = 38129.
            // Symbol rate 8000 with constellation 4 gives 58944, which is capped to 54000.
            const int32_t calculado = int32_t(s.salidaSymbolRate) * (int32_t(s.Constelacion) + 4) * 921 / 1000;
            bitrate = static_cast<uint32_t>(calculado);
            if (calculado >= int32_t(BITRATE_TOPE)) {
                logMascara(MASCARA_INFO, LOG_DEBUG, "%i %i aux_internal_bitrate %lu bitrateMaxSalida %lu",
                           s.salidaSymbolRate, s.Constelacion, static_cast<unsigned long>(BITRATE_TOPE),
                           static_cast<unsigned long>(calculado));
                bitrate = BITRATE_TOPE;
            }
        }
        logMascara(MASCARA_INFO, LOG_DEBUG, "bitrateMaxSalida %lu", static_cast<unsigned long>(bitrate));
        const int r = recalculo.configurarSalida(s.MAC, s.Num_Salida, bitrate);
        if (r < 1) {
            logMascara(MASCARA_INFO, LOG_ERR,
                       "ERROR, Impossible configure the output bitrate to the output %i of the module with MAC %s. "
                       "ret_value %i",
                       s.Num_Salida, s.MAC.c_str(), r);
            // Every output is still tried after a failure; the recalculation fails once the loop
            // ends.
            salidasOk = false;
        }
    }
    if (!salidasOk) return fallo();

    // The PID number runs across all services and starts at 1. Since it is uint16_t, it wraps to 0
    // after 65535.
    uint16_t contadorPIDs = 0;
    for (const sDatosServicio& s : w.servicios) {
        uint32_t peak = 0;
        tServicioPtr servicio = servicioAsignacion(s, peak);
        logMascara(MASCARA_INFO, LOG_DEBUG,
                   "datosServicio.SID %i datosServicio.OSID %i datosServicio.LCN %i clonado %i peakBitRateSalida %i",
                   s.SID, s.OSID, s.LCN, s.Servicio_Clonado, int(peak));
        const int r = recalculo.addRec_Servicio(servicio);
        if (r < 1) {
            logMascara(MASCARA_INFO, LOG_ERR, "ERROR, Impossible to add the service with SID %i. ret_value %i", s.SID, r);
            // A service the allocation refuses fails the whole recalculation. A refused audio PID
            // below is only logged.
            return fallo();
        }
        for (const sAudioServicio& a : s.Audios) {
            ++contadorPIDs;
            logMascara(MASCARA_INFO, LOG_DEBUG, "audioServicio.AudioType %i audioServicio.Language %s datosServicio.SID %i",
                       a.Audio_Type, a.Lang.c_str(), s.SID);
            const int rp = recalculo.addRec_PID(
                std::make_unique<tRec_PID>(contadorPIDs, a.Audio_Type, a.Audio_Type, a.StreamID, a.Lang, 1, s.SID));
            if (rp < 1)
                logMascara(MASCARA_INFO, LOG_WARNING,
                           "Impossible to add the PID with TipoAudio %i and Language_code %s to recalculation. Error nº %i",
                           a.Audio_Type, a.Lang.c_str(), rp);
        }
    }

    const int resultado = recalculo.Main_Recalculo();
    const auto asignado = Reloj::now();
    // duracionAsignacion is stored before the result is checked, so it is set even when the
    // allocation fails.
    duracionAsignacion = asignado - inicio;
    if (resultado == 0) {
        logMascara(MASCARA_INFO, LOG_ERR, "ERROR en el recalculo");
        return 0;
    }

    std::vector<EntradaIP> entradasIP;
    // IP inputs must be read before borrarTablasGlobales empties EntradasGlobal, or they would be
    // lost.
    if (!leerEntradasIP(bd, w.modoEntradaRF, entradasIP)) return faltaBD(bd, "cabeceraDefault", __LINE__);

    // The old global rows go first.
    for (int intento = 1;; ++intento) {
        // A nonzero result means the old rows were deleted. After the sixth failed attempt the
        // method returns 0 without sleeping again.
        if (borrarTablasGlobales(w.modoEntradaRF) != 0) break;
        if (intento == INTENTOS_BORRADO) {
            logMascara(MASCARA_INFO, LOG_ERR, "ERROR: Impossible to delete some data from the database");
            return 0;
        }
        logMascara(MASCARA_INFO, LOG_ERR, "Error deleting old data from database . Attemp %i", intento);
        dormir(std::chrono::milliseconds(200));
    }

    // One registration per wizard module, in place when the MAC has one.
    for (const sDatosModulo& m : w.modulos) {
        vornaldb::tRedesModulos fila;
        ponerTexto(fila.MAC, m.MAC);
        ponerTexto(fila.HostName, m.HostName);
        ponerTexto(fila.LabelName, m.LabelName);
        ponerNumero(fila.Modelo, m.Modelo);
        ponerNumero(fila.Master, m.Master);
        ponerTexto(fila.HWVersion, m.HWVersion);
        ponerTexto(fila.NumeroSerie, m.NumeroSerie);
        ponerNumero(fila.Atenuacion, m.Atenuacion);
        ponerNumero(fila.ResetFactory, m.ResetFactory);
        ponerNumero(fila.estado, 4);
        std::string sql;
        // Update first, matched by MAC. sqlite3_changes then gives the rows changed by that UPDATE
        // on this connection; 0 means the MAC has no registration, so the row is inserted.
        fila.buildUpdate(sql);
        int id = 0;
        bd->execQuery(sql + " " + "WHERE MAC = " + vornaldb::sqlQuote(m.MAC), id, "RedesModulos", ESPERA_MS);
        if (bd->fault) return faltaBD(bd, "cabeceraDefault", __LINE__);
        if (sqlite3_changes(sqlite->db) == 0 && !insertar(bd, fila)) return faltaBD(bd, "cabeceraDefault", __LINE__);
    }
    // Rows just written have estado 4. Rows with estado 2 are also kept, and every other
    // registration is deleted.
    vornaldb::tRedesModulos::deleteWhere(bd, "WHERE ( estado != " + std::to_string(2) + " ) AND ( estado != " +
                                                 std::to_string(4) + " )");
    if (bd->fault) return faltaBD(bd, "cabeceraDefault", __LINE__);

    // Each logical output takes the next TSID, in module-map order and then output-map order. For
    // example, tsidInicial 100 and three outputs give 100, 101 and 102; the counter is 16 bits and
    // wraps.
    uint16_t tsid = tsidInicial;
    JsonPtr jModulos = nuevaLista();
    JsonPtr jServicios = nuevaLista();
    for (const auto& [mac, modulo] : recalculo.Mapa_ModulosCabecera_Final) {
        JsonPtr jModulo = nuevoObjeto();
        anadir(jModulo.get(), "Modelo", modulo.Modelo);
        anadir(jModulo.get(), "MAC", mac);
        anadir(jModulo.get(), "ModoSalidaRF", w.modoSalidaRF);
        anadir(jModulo.get(), "ModoEntradaRF", w.modoEntradaRF);
        anadir(jModulo.get(), "Master", modulo.esControlador ? 1 : 0);
        std::map<uint16_t, uint32_t> frecuencias;

        JsonPtr jEntradas = nuevaLista();
        for (const auto& [num, entrada] : modulo.mapEntradas) {
            JsonPtr jEntrada = nuevoObjeto();
            // escribirEntrada has already logged the cause; the partly built JSON objects are
            // freed by their JsonPtrs.
            if (!escribirEntrada(*this, w, mac, entrada, jEntrada.get(), frecuencias)) return 0;
            json_object_array_add(jEntradas.get(), jEntrada.release());
        }
        anadir(jModulo.get(), "Entradas", std::move(jEntradas));

        JsonPtr jSalidas = nuevaLista();
        for (const auto& [num, salida] : modulo.mapSalidas) {
            const uint16_t numSalida = static_cast<uint16_t>(num);
            JsonPtr jSalida = nuevoObjeto();
            anadir(jSalida.get(), "Num_Salida", numSalida);
            sDatosSalida datos;
            // Every output chosen by the allocation must also appear in the wizard's output list.
            if (!w.getDatosSalida(mac, numSalida, datos)) {
                logMascara(MASCARA_INFO, LOG_ERR, "Impossible to find the output %i for the module with MAC %s",
                           numSalida, mac.c_str());
                return 0;
            }
            vornaldb::tSalidasLogicasGlobal logica;
            ponerTexto(logica.MAC, mac);
            ponerNumero(logica.TSID_Out, tsid);
            ponerNumero(logica.ONID_Out, datos.ONID_Out);
            ponerNumero(logica.tipoSalida, datos.Tipo_Salida);
            ponerNumero(logica.Activo, datos.Activo);
            ponerNumero(logica.fk_idSalidasLogicas, numSalida);
            ponerNumero(logica.Estado, 1);
            if (!insertar(bd, logica)) return faltaBD(bd, "cabeceraDefault", __LINE__);
            ++tsid;
            vornaldb::tRFEmitGlobal rf;
            ponerTexto(rf.MAC, mac);
            ponerNumero(rf.Frecuencia, datos.Frecuencia);
            ponerNumero(rf.Symbol_Rate, datos.salidaSymbolRate);
            ponerNumero(rf.Ancho_Banda, datos.Ancho_Banda);
            ponerNumero(rf.Modo_OFDM, datos.Modo_OFDM);
            ponerNumero(rf.Intervalo_Guarda, datos.Intervalo_Guarda);
            ponerNumero(rf.Constelacion, datos.Constelacion);
            ponerNumero(rf.Code_Rate, datos.Code_Rate);
            ponerNumero(rf.Espectro_Salida, datos.Espectro_Salida);
            ponerNumero(rf.Modo_Salida_Modulacion, datos.Modo_Salida_Modulacion);
            // The RF row points at the logical output through the id text that the insert left in
            // idSalidasLogicasGlobal.
            vornaldb::setText(rf.fk_idSalidasLogicasGlobal, logica.idSalidasLogicasGlobal.text);
            ponerNumero(rf.fk_idRFEmit, numSalida);
            ponerNumero(rf.Estado, 1);
            if (!insertar(bd, rf)) return faltaBD(bd, "cabeceraDefault", __LINE__);
            anadir(jSalida.get(), "Activo", datos.Activo);
            anadir(jSalida.get(), "Frecuencia", datos.Frecuencia);
            anadir(jSalida.get(), "AnchoBanda", datos.Ancho_Banda);
            anadir(jSalida.get(), "SymbolRate", datos.salidaSymbolRate);
            anadir(jSalida.get(), "Constelacion", datos.Constelacion);

            for (const auto& [clave, servicio] : salida.MapaServicios) {
                // The highest-numbered input of the module carrying the stream.
                uint16_t numEntrada = 0;
                for (const auto& [n, e] : modulo.mapEntradas)
                    if (e.ONID == servicio->ONID && e.TSID == servicio->TSID) numEntrada = n;
                vornaldb::tServiciosSalidaGlobal ssg;
                ponerTexto(ssg.MAC, mac);
                ponerNumero(ssg.OSID, servicio->OSID);
                ponerNumero(ssg.SID, servicio->SID);
                ponerNumero(ssg.LCN, servicio->LCN);
                ponerNumero(ssg.LCNForzado, servicio->LCNForzado);
                ponerNumero(ssg.SimulcastLCN, servicio->SimulcastLCN);
                ponerTexto(ssg.NombreEntrada, servicio->NombreEntrada);
                ponerTexto(ssg.NombreSalida, servicio->NombreSalida);
                ponerNumero(ssg.NombreForzado, servicio->NombreForzado);
                ponerNumero(ssg.Tipo, servicio->Tipo);
                ponerNumero(ssg.VideoFormat, servicio->VideoFormatSalida);
                ponerNumero(ssg.Descifrar, servicio->Descifrar);
                // When no input of the module carries the stream, fk_idEntrada is left unset on
                // the service row. The PID rows below still write 0.
                if (numEntrada != 0) ponerNumero(ssg.fk_idEntrada, numEntrada);
                ponerNumero(ssg.fk_idSalidasLogicas, numSalida);
                ponerNumero(ssg.Seleccionado, 1);
                // Marked 1 for a clone, recognised by a nonzero Parent_SID.
                ponerNumero(ssg.DuplicadoClonado, servicio->Parent_SID != 0 ? 1 : 0);
                ponerNumero(ssg.SSU, 0);
                ponerNumero(ssg.PMT_pid, 0);
                ponerNumero(ssg.EstadoBorrado, 0);
                ponerNumero(ssg.EstadoServicio, 1);
                const int idSSG = ssg.insert(bd);
                if (idSSG < 0 || bd->fault) return faltaBD(bd, "cabeceraDefault", __LINE__);

                JsonPtr jServicio = nuevoObjeto();
                // The new service row id is narrowed to 16 bits, both in the log document and as
                // fk_idSSG of its PID rows.
                anadir(jServicio.get(), "idSSG", static_cast<uint16_t>(idSSG));
                anadir(jServicio.get(), "LCN", servicio->LCN);
                anadir(jServicio.get(), "MAC", mac);
                anadir(jServicio.get(), "Salida", datos.Frecuencia);
                auto f = frecuencias.find(numEntrada);
                // The input frequency comes from the map filled by escribirEntrada for this
                // module. It is 0 when no input matches or the input recorded none.
                anadir(jServicio.get(), "Entrada", numEntrada != 0 && f != frecuencias.end() ? f->second : 0);
                anadir(jServicio.get(), "Nombre", servicio->NombreSalida);
                JsonPtr jAudios = nuevaLista();
                for (const auto& [idPID, pid] : servicio->MapaPIDs) {
                    vornaldb::tPIDsSalidaGlobal fila;
                    ponerTexto(fila.MAC, mac);
                    ponerNumero(fila.fk_idSSG, static_cast<uint16_t>(idSSG));
                    ponerNumero(fila.fk_idEntrada, numEntrada);
                    ponerNumero(fila.fk_idSalidasLogicas, numSalida);
                    ponerNumero(fila.OrdenBlock, pid->Orden);
                    ponerNumero(fila.Tipo, pid->Tipo);
                    ponerNumero(fila.StreamId, pid->CodigoStream);
                    ponerTexto(fila.AudioCode, pid->AudioCode);
                    ponerNumero(fila.EstadoPID, 1);
                    ponerNumero(fila.EstadoBorrado, 0);
                    if (!insertar(bd, fila)) return faltaBD(bd, "cabeceraDefault", __LINE__);
                    JsonPtr jAudio = nuevoObjeto();
                    anadir(jAudio.get(), "Lang", pid->AudioCode);
                    anadir(jAudio.get(), "Audio", pid->CodigoAudio);
                    anadir(jAudio.get(), "StreamID", pid->CodigoStream);
                    json_object_array_add(jAudios.get(), jAudio.release());
                }
                anadir(jServicio.get(), "Audios", std::move(jAudios));
                json_object_array_add(jServicios.get(), jServicio.release());
            }
            json_object_array_add(jSalidas.get(), jSalida.release());
        }
        anadir(jModulo.get(), "Salidas", std::move(jSalidas));
        json_object_array_add(jModulos.get(), jModulo.release());
    }

    // The IP inputs are restored after all wizard inputs, so their new ids follow those inputs'
    // ids.
    if (!reescribirEntradasIP(bd, entradasIP)) return faltaBD(bd, "cabeceraDefault", __LINE__);

    JsonPtr jDescartados = nuevaLista();
    // Every service still in Mapa_Servicios_Final, walked by ONID, then TSID, then key, followed
    // by every clone in ServiciosClonados.
    for (const auto& [onid, red] : recalculo.Mapa_Servicios_Final)
        for (const auto& [tsidEntrada, ts] : red.MapRec_TSIDs)
            for (const auto& [clave, servicio] : ts.MapRec_Services)
                json_object_array_add(jDescartados.get(), objetoDescartado(w, *servicio, false).release());
    for (const tServicioPtr& clon : recalculo.ServiciosClonados)
        json_object_array_add(jDescartados.get(), objetoDescartado(w, *clon, true).release());

    // The log document takes ownership of the three arrays, under keys that replace any earlier
    // values.
    json_object_object_add(logWizard.get(), "Modulos", jModulos.release());
    json_object_object_add(logWizard.get(), "Servicios", jServicios.release());
    json_object_object_add(logWizard.get(), "ServiciosDescartados", jDescartados.release());
    // duracionEscritura covers everything from the end of the allocation to here, including the
    // retried deletions.
    duracionEscritura = Reloj::now() - asignado;
    logMascara(MASCARA_INFO, LOG_INFO, "RECALCULATION FINISHED WITH result %i", resultado);
    return resultado;
}

}  // namespace vornal
