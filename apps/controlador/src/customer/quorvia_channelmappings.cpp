// The customer headend's exchanges through the request slot: the venue's
// channel mappings fetched and stored with their date, and the installation
// photos uploaded until the service takes them.
#include <time.h>

#include <headendcommon/json11form.h>
#include <constants/platform.h>
#include <platform/files.h>
#include <zvkdb/RowOps.h>
#include <zvkdb/Tables.h>

#include "cabecera_quorvia.h"
#include "model/globales.h"

namespace vornal {

namespace {

// Attempts of one channel-mapping update cycle and of one photo document.
const uint8_t INTENTOS_CM = 5;
// Equals the initial intentosFotos, so a document already waiting to be sent at start gets the
// full number of attempts.
const uint8_t INTENTOS_FOTOS = 30;

void errorBD(vornaldb::CDB* bd, int linea) {
    logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing database (3). Code error : %d in file %s, line %d\n",
               bd->faultCode, "cabeceraQuorvia", linea);
}

using FilasVersiones = std::vector<vornaldb::tVersiones*>;

// The Versiones rows of the mappings' date; null on a fault.
std::unique_ptr<FilasVersiones, void (*)(FilasVersiones*)> filasFecha(vornaldb::CDB* bd) {
    // The vector is released by freeVector when the pointer goes; a null database or a null select
    // result gives an empty pointer, whose deleter is never called.
    std::unique_ptr<FilasVersiones, void (*)(FilasVersiones*)> filas(
        bd != nullptr ? vornaldb::tVersiones::select(bd, "WHERE nombre=" + vornaldb::sqlQuote(TABLE_CHANNEL_MAPPINGS),
                                                     "*")
                      : nullptr,
        vornaldb::tVersiones::freeVector);
    // Rows read with a fault are released at once, so callers see either null or rows from a
    // select that raised no fault.
    if (filas && bd->fault) filas.reset();
    return filas;
}

// Seconds since the epoch as a FechaCM; 0 gives the no-date value.
FechaCM instante(time_t segundos) { return FechaCM(std::chrono::seconds(segundos)); }

}  // namespace

void tCabeceraQuorvia::comunicacionPHSCabecera() {
    // The mapping step runs first: if it takes the request slot, the photo step finds the slot
    // busy and waits for a later call.
    comunicacionChannelMappings();
    comunicacionFotosInstalacion();
}

FechaCM fechaLocalCM(const std::string& texto) {
    struct tm tm = {};
    // Only a failed parse is rejected; characters after the seconds, such as fractions or a zone
    // suffix, are ignored.
    if (strptime(texto.c_str(), "%FT%T", &tm) == nullptr) return FechaCM{};
    // Lets mktime decide whether daylight saving applies at that local time.
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    return t == static_cast<time_t>(-1) ? FechaCM{} : instante(t);
}

void tCabeceraQuorvia::comunicacionChannelMappings() {
    // New or changed installation data discard the finished-cycle marker and the remaining
    // attempts, so the next free slot starts a fresh cycle.
    if (datosInstalacionNuevos.exchange(false)) {
        DeleteFile(MARK_QUORVIA_CM_UPDATED);
        intentosCM = 0;
        if (estadoPeticion == PETICION_CHANNEL_MAPPING) estadoPeticion = PETICION_LIBRE;
        logMascara(MASCARA_INFO, LOG_NOTICE, "Reset Quorvia CM update");
    }
    // A reply of our own is always collected, so the slot is never left
    // taken; it only counts while the installation data are complete.
    if (estadoPeticion == PETICION_CHANNEL_MAPPING) {
        if (!futuroPeticion.valid()) return;
        const Response r = recogerPeticion();
        if (datosInstalacionOk) tratarRespuestaChannelMappings(r.code, r.body);
        return;
    }
    if (!datosInstalacionOk || estadoPeticion != PETICION_LIBRE) return;
    // A cycle starts only when none is running and the marker of a finished one is missing; the
    // marker keeps a finished cycle from starting again on later calls.
    if (intentosCM == 0 && !FileExists(MARK_QUORVIA_CM_UPDATED)) {
        intentosCM = INTENTOS_CM;
        logMascara(MASCARA_INFO, LOG_NOTICE, "Start Quorvia CM update");
    }
    if (intentosCM == 0) return;
    const std::string venue = ajuste("identificacion_venue");
    const std::string state = ajuste("identificacion_state");
    const std::string installer = ajuste("identificacion_installerId");
    // The settings are read again here; if one has become empty since the last check, no request
    // is sent on this call.
    if (venue.empty() || state.empty() || installer.empty()) return;
    const std::string cuerpo =
        dumpJson11(nlohmann::json{{"installerId", installer}, {"region", state}, {"venueId", venue}});
    logMascara(MASCARA_INFO, LOG_DEBUG, "Base %s URI %s REQ %s", basePHS.c_str(),
               uriPHS(PUSH_CHANNEL_MAPPING).c_str(), cuerpo.c_str());
    // Only the request is started; its reply is collected by a later call through the
    // PETICION_CHANNEL_MAPPING branch above.
    iniciarPeticion(PETICION_CHANNEL_MAPPING, PUSH_CHANNEL_MAPPING, &cuerpo);
}

void tCabeceraQuorvia::tratarRespuestaChannelMappings(int codigo, const std::string& cuerpo) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "GetChannelMappings result %i bodySize %d", codigo,
               static_cast<int>(cuerpo.size()));
    if (codigo == 200) {
        std::string error, errorParser;
        const nlohmann::json mappings = parseJson11(cuerpo, errorParser);
        // A 200 reply must be a non-empty array whose elements each have non-empty name and date
        // strings and a channelMapping object; the first bad element stops the check, and nothing
        // is stored.
        if (!mappings.is_array()) {
            error = "Unexpected JSON object";
        } else if (mappings.empty()) {
            error = "Empty Array not allowed";
        } else {
            FechaCM recibida{};
            for (const nlohmann::json& cm : mappings) {
                if (!hasShapeJson11(cm,
                                    {{"name", TipoJson11::STRING},
                                     {"date", TipoJson11::STRING},
                                     {"channelMapping", TipoJson11::OBJECT}},
                                    error))
                    break;
                const std::string& fecha = cm["date"].get_ref<const std::string&>();
                if (cm["name"].get_ref<const std::string&>().empty() || fecha.empty()) {
                    error = "Empty CM Name/Date not allowed";
                    break;
                }
                // The newest readable date in the reply is kept; an unreadable date gives 0 and
                // never raises it, so a reply with no readable date carries 0.
                const FechaCM f = fechaLocalCM(fecha);
                if (f > recibida) recibida = f;
            }
            if (error.empty()) {
                const int guardado = guardarChannelMappings(mappings, recibida);
                logMascara(MASCARA_INFO, LOG_NOTICE, guardado == 1 ? "Quorvia CMs updated" : "Quorvia CMs unchanged");
                // Mappings that could not be kept count as a failed attempt.
                if (guardado >= 0) intentosCM = 0;
            }
        }
        if (!error.empty()) logMascara(MASCARA_INFO, LOG_ERR, "CM parsing error : %s", error.c_str());
    }
    // A cycle begins with 5 attempts, and each reply that does not end it uses one: replies at 5,
    // 4, 3 and 2 decrement, and the reply at 1 ends the cycle. A stored or unchanged reply sets 0
    // first and ends the cycle at once. Ending writes the marker and clears
    // datosInstalacionCambiados.
    if (intentosCM <= 1) {
        createEmptyFile(MARK_QUORVIA_CM_UPDATED);
        intentosCM = 0;
        datosInstalacionCambiados.store(false);
        logMascara(MASCARA_INFO, LOG_NOTICE, "End Quorvia CM Update");
    } else {
        --intentosCM;
    }
}

int tCabeceraQuorvia::guardarChannelMappings(const nlohmann::json& mappings, FechaCM recibida) {
    // The changed-installation flag is consumed here; when it was set, the reply is stored
    // whatever its date. Without it the reply must be strictly newer: with no stored date and a
    // reply carrying 0, the test 0 >= 0 refuses it.
    const bool cambiados = datosInstalacionCambiados.exchange(false);
    if (!cambiados && leerFechaChannelMappings() >= recibida) {
        logMascara(MASCARA_INFO, LOG_INFO, "Headend CMs newer than PHS CMs");
        return 0;
    }
    vornaldb::CDB* bd = bdConfigGlobal.get();
    // Not kept: the previous rows stay, and a replaced installation still
    // takes the next reply whatever its date.
    auto noGuardado = [&](int linea) {
        if (linea != 0 && bd != nullptr) errorBD(bd, linea);
        if (bd != nullptr) bd->Rollback();
        if (cambiados) datosInstalacionCambiados.store(true);
        return -1;
    };
    if (bd == nullptr) return noGuardado(0);
    bd->beginTransaction();
    if (bd->fault) return noGuardado(__LINE__);
    int id = 0;
    // The old list is removed inside the transaction, so a later failure brings it back through
    // the rollback.
    bd->execQuery("DELETE FROM ChannelMappingList WHERE 1", id, vornaldb::tChannelMappingList::m_tableName, 5000);
    if (bd->fault) return noGuardado(__LINE__);
    for (const nlohmann::json& cm : mappings) {
        vornaldb::tChannelMappingList fila;
        vornaldb::setText(fila.ChannelMappingName, cm["name"].get_ref<const std::string&>().c_str());
        // Each mapping is stored unselected, with its channelMapping object as JSON text.
        vornaldb::setText(fila.Selected, "0");
        vornaldb::setText(fila.json, dumpJson11(cm["channelMapping"]).c_str());
        vornaldb::setText(fila.Estado, "0");
        if (fila.insert(bd) < 0 || bd->fault) return noGuardado(__LINE__);
    }
    // The date goes through the same configuration database before the commit, so the list and its
    // date are committed together. Without a Versiones row for the mappings the date cannot be
    // written, and the new list is rolled back.
    if (guardarFechaChannelMappings(recibida) == 0) {
        noGuardado(0);
        logMascara(MASCARA_INFO, LOG_ERR, "Could not save CMs Date to Versiones");
        return -1;
    }
    bd->Commit();
    if (bd->fault) return noGuardado(__LINE__);
    return 1;
}

FechaCM tCabeceraQuorvia::leerFechaChannelMappings() {
    auto filas = filasFecha(bdConfigGlobal.get());
    if (!filas || filas->empty()) return FechaCM{};
    // Only the first matching row is used.
    const std::string texto = (*filas)[0]->Version.toString();
    logMascara(MASCARA_INFO, LOG_DEBUG, "Headend CM Date: %s", texto.c_str());
    // Written as UTC, so read back as UTC.
    struct tm tm = {};
    const char* fin = strptime(texto.c_str(), "%Y%m%d%H%M%S", &tm);
    // The text must be exactly the fourteen digits of the written form; anything left over gives
    // no date.
    if (fin == nullptr || *fin != '\0') return FechaCM{};
    const time_t t = timegm(&tm);
    return t == static_cast<time_t>(-1) ? FechaCM{} : instante(t);
}

int tCabeceraQuorvia::guardarFechaChannelMappings(FechaCM fecha) {
    // Sub-second parts are dropped; the instant is written as UTC digits, year first down to
    // seconds.
    const time_t t = std::chrono::duration_cast<std::chrono::seconds>(fecha.time_since_epoch()).count();
    struct tm tm = {};
    // Fourteen digits and the terminating zero fit in 20 bytes.
    char texto[20];
    if (gmtime_r(&t, &tm) == nullptr || strftime(texto, sizeof texto, "%Y%m%d%H%M%S", &tm) == 0) return 0;
    logMascara(MASCARA_INFO, LOG_DEBUG, "Saving CM Date: %s", texto);
    vornaldb::CDB* bd = bdConfigGlobal.get();
    auto filas = filasFecha(bd);
    // The row is never created here: without an existing Versiones row for the mappings, nothing
    // is written and 0 is returned.
    if (!filas || filas->empty()) return 0;
    vornaldb::tVersiones& fila = *(*filas)[0];
    vornaldb::setText(fila.Version, texto);
    // No transaction is opened or committed here; the caller's transaction holds the update.
    fila.update(bd);
    if (bd->fault) {
        errorBD(bd, __LINE__);
        return 0;
    }
    return 1;
}

void tCabeceraQuorvia::comunicacionFotosInstalacion() {
    if (estadoPeticion == PETICION_INSTALLATION_PICTURES) {
        if (!futuroPeticion.valid()) return;
        const Response r = recogerPeticion();
        tratarRespuestaFotos(r.code, r.body);
        return;
    }
    if (estadoPeticion != PETICION_LIBRE) return;
    // A new photos file replaces any document waiting to be sent and restores the full 30
    // attempts.
    if (FileExists(FILE_INSTALLATION_PHOTOS)) {
        moveFile(FILE_INSTALLATION_PHOTOS, FILE_INSTALLATION_PHOTOS_TO_SEND);
        intentosFotos = INTENTOS_FOTOS;
    }
    // Once the attempts are used up, the document stays on disk but is not sent again until a new
    // photos file arrives.
    if (!FileExists(FILE_INSTALLATION_PHOTOS_TO_SEND) || intentosFotos == 0) return;
    std::string cuerpo;
    // An unreadable document is skipped without using an attempt.
    if (!readFILEtoString(FILE_INSTALLATION_PHOTOS_TO_SEND, cuerpo)) return;
    iniciarPeticion(PETICION_INSTALLATION_PICTURES, PUSH_INSTALLATION_PICTURES, &cuerpo);
    logMascara(MASCARA_INFO, LOG_DEBUG, "jsonBody %s", cuerpo.c_str());
}

void tCabeceraQuorvia::tratarRespuestaFotos(int codigo, const std::string& cuerpo) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "PutPhotos result %i", codigo);
    // Any 200 reply ends the retries; other codes each use one attempt, stopping at 0.
    if (codigo == 200) {
        logMascara(MASCARA_INFO, LOG_DEBUG, "PutPhotos body: %s", cuerpo.c_str());
        intentosFotos = 0;
    } else if (intentosFotos > 0) {
        --intentosFotos;
    }
}

}  // namespace vornal
