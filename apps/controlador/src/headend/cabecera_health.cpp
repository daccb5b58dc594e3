// The health report: when it is due, its body, the PUT through the request
// slot and what the reply sets (next period, firmware offer file).
#include <cmath>
#include <cstdlib>
#include <set>

#include <constants/firmware_announcement.h>
#include <constants/platform.h>
#include <headendcommon/json11form.h>
#include <platform/files.h>

#include "cabecera.h"
#include "model/globales.h"

namespace vornal {

namespace {

const int64_t PERIODO_HEALTH = 3600;
const int64_t PERIODO_HEALTH_FALLO = 60;
// A change in the highest module PCB temperature larger than this makes a report due. It is in the
// same units as maxTempHealth, which the body divides by 1000: 45000 to 47500 is a jump of 2500,
// so a report is sent.
const int32_t SALTO_TEMPERATURA = 2000;
const char* const ETIQUETA_RESPUESTA = "phsParseHealthResponse";

// The whole seconds of a "healthPeriodSeconds" number, fraction dropped;
// false when it is not a number.
bool segundosEnteros(const nlohmann::json& valor, int64_t& segundos) {
    if (valor.is_number_unsigned()) {
        const uint64_t v = valor.get<uint64_t>();
        // An unsigned value above INT64_MAX is clamped to INT64_MAX rather than wrapping negative.
        segundos = v > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(v);
        return true;
    }
    if (valor.is_number_integer()) {
        segundos = valor.get<int64_t>();
        return true;
    }
    if (valor.is_number_float()) {
        // trunc drops the fraction toward zero, so 120.7 gives 120 and -3.9 gives -3. Values at or
        // beyond ±9.2e18 are clamped before the cast, so the conversion to int64_t stays in range.
        const double v = std::trunc(valor.get<double>());
        segundos = v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : int64_t(v);
        return true;
    }
    return false;
}

// Text the updater could not split back: the field separator, a line end or
// a NUL.
bool campoOfertaValido(const std::string& texto) {
    // The line-end set is built with an explicit length of 3 so that the NUL is part of it; as a
    // plain C string it would end at the NUL. A value that passes cannot break the three-field
    // offer file apart.
    return texto.find(TEXT_FIELD_SEPARATOR) == std::string::npos &&
           texto.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

void tCabecera::phsPutHealth() {
    // This is a two-phase slot. A call with the slot free builds the body and starts the
    // asynchronous PUT. A later call, while the slot still holds PETICION_HEALTH, collects the
    // reply through recogerPeticion, which frees the slot. While another request holds the slot,
    // the call does nothing.
    if (estadoPeticion == PETICION_LIBRE) {
        std::string cuerpo;
        if (!checkEnvioHealth(cuerpo)) return;
        // The period is measured from when the report is sent, whatever the outcome, so a failed
        // reply is retried after 60 seconds from the send.
        tHealth = ahora();
        logMascara(MASCARA_INFO, LOG_DEBUG, "jsonBody %s", cuerpo.c_str());
        iniciarPeticion(PETICION_HEALTH, PUSH_OVERVIEW, &cuerpo);
    } else if (estadoPeticion == PETICION_HEALTH) {
        const Response respuesta = recogerPeticion();
        logMascara(MASCARA_INFO, LOG_DEBUG, "RESPONSE phsPutHealth %i", int(respuesta.code));
        logMascara(MASCARA_INFO, LOG_DEBUG, "RESPONSE phsPutHealth %s", respuesta.body.c_str());
        // Only a 200 reply is parsed. Any other code, including the empty Response of a request
        // that failed to start or threw, sets the 60-second retry period.
        if (respuesta.code == 200)
            phsParseHealthResponse(respuesta.body);
        else
            periodoHealth = PERIODO_HEALTH_FALLO;
    }
}

bool tCabecera::checkEnvioHealth(std::string& cuerpo) {
    // The loop clears every module's alarmsChanged flag, whether or not a report turns out to be
    // due. maxima starts at 0, so readings at or below 0 report 0.
    bool alarmasCambiadas = false;
    int32_t maxima = 0;
    for (auto& par : modulos) {
        tModulo& modulo = *par.second;
        if (modulo.alarmsChanged) {
            modulo.alarmsChanged = false;
            alarmasCambiadas = true;
        }
        if (modulo.temperaturaPCB > maxima) maxima = modulo.temperaturaPCB;
    }
    // Until the identification table is synchronized, a report is sent unconditionally and the
    // table is marked synchronized. Only later calls apply the due checks.
    if (versiones.isSincronizada(TABLE_IDENTIFICACION)) {
        const int64_t salto = std::llabs(int64_t(maxTempHealth) - int64_t(maxima));
        const int64_t transcurridos =
            std::chrono::duration_cast<std::chrono::nanoseconds>(ahora() - tHealth).count() / 1000000000LL;
        // Any one reason is enough. For example, with periodoHealth 3600, 3601 elapsed seconds
        // make the report due.
        const bool debido = salto > SALTO_TEMPERATURA || forzarHealth || transcurridos > periodoHealth ||
                            alarmasCambiadas;
        if (!debido) return false;
    } else {
        versiones.marcarSincronizada(TABLE_IDENTIFICACION);
    }
    logMascara(MASCARA_INFO, LOG_INFO, "resend Health Message");
    forzarHealth = false;
    // The new maximum is stored before the body is built, so the body reports it, and the next
    // jump is measured from it.
    maxTempHealth = maxima;
    cuerpo = generarJSONHealth();
    return true;
}

std::string tCabecera::generarJSONHealth() {
    // The std::set merges every module's alarms, drops duplicates and sorts them.
    std::set<std::string> alarmas;
    for (const auto& par : modulos) alarmas.insert(par.second->alarmas.begin(), par.second->alarmas.end());
    logMascara(MASCARA_INFO, LOG_DEBUG, "Alarms %i", int(alarmas.size()));

    std::string nombre, localizacion, zona;
    getValorConfiguracionWebTexto("identificacion_cabecera", nombre);
    getValorConfiguracionWebTexto("identificacion_localizacion", localizacion);
    getValorConfiguracionWebTexto(KEY_SUBTIMEZONE, zona);

    std::map<std::string, nlohmann::json> miembros;
    miembros["alarms"] = nlohmann::json(alarmas);
    miembros["firmwareVersion"] = getFWVersionModuloMaster();
    // Integer division, so 47500 is reported as 47.
    miembros["maxTemp"] = maxTempHealth / 1000;
    miembros["remoteSiteDeviceName"] = nombre;
    miembros["remoteSiteLocation"] = localizacion;
    miembros["timezone"] = zona;
    generarJSONIdentificacion(miembros);

    nlohmann::json cuerpo = nlohmann::json::object();
    // Members are moved from the sorted map, which includes those added by
    // generarJSONIdentificacion, into a JSON object. On a duplicate key the later assignment wins.
    for (auto& par : miembros) cuerpo[par.first] = std::move(par.second);
    return dumpJson11(cuerpo);
}

void tCabecera::phsParseHealthResponse(const std::string& cuerpo) {
    // Withdrawing an offer clears the stored version, URL and MD5 and deletes the offer file.
    auto retirarOferta = [this] {
        firmwareVersion.clear();
        firmwareUrl.clear();
        firmwareMd5.clear();
        DeleteFile(FILE_OTA_DOWNLOAD_FW);
    };
    // An empty 200 body restores the default period and withdraws any offer.
    if (cuerpo.empty()) {
        periodoHealth = PERIODO_HEALTH;
        retirarOferta();
        return;
    }
    // With exceptions disabled, bad JSON yields a discarded value rather than throwing. Any
    // non-object leaves the period and the offer unchanged.
    const nlohmann::json respuesta = nlohmann::json::parse(cuerpo, nullptr, false);
    if (!respuesta.is_object()) {
        logMascara(MASCARA_INFO, LOG_ERR, "%s: Error parse json", ETIQUETA_RESPUESTA);
        return;
    }

    int64_t periodo = 0;
    auto it = respuesta.find("healthPeriodSeconds");
    // A period below 60 seconds, or one that is missing or not a number, falls back to 3600. For
    // example, 30 gives 3600 and 120.5 gives 120.
    if (it != respuesta.end() && segundosEnteros(*it, periodo) && periodo > 59) {
        periodoHealth = periodo;
        logMascara(MASCARA_INFO, LOG_INFO, "%s: Next Health after %lld seconds", ETIQUETA_RESPUESTA,
                   static_cast<long long>(periodo));
    } else {
        periodoHealth = PERIODO_HEALTH;
    }

    it = respuesta.find("availableFirmware");
    // Only an absent or null offer withdraws the current one. A malformed offer (not an object, a
    // missing or non-string field, or a separator or line end in a field) keeps the previous offer
    // and file.
    if (it == respuesta.end() || it->is_null()) {
        retirarOferta();
        return;
    }
    const nlohmann::json& oferta = *it;
    auto campo = [&oferta](const char* nombre, std::string& valor) {
        auto c = oferta.find(nombre);
        if (c == oferta.end() || !c->is_string()) return false;
        valor = c->get<std::string>();
        return campoOfertaValido(valor);
    };
    std::string version, url, md5;
    if (!oferta.is_object() || !campo("version", version) || !campo("url", url) || !campo("md5", md5)) {
        logMascara(MASCARA_INFO, LOG_ERR, "%s: Error parse json item 'availableFirmware' ", ETIQUETA_RESPUESTA);
        return;
    }
    // An identical offer leaves the file untouched.
    if (version == firmwareVersion && url == firmwareUrl && md5 == firmwareMd5) return;
    firmwareVersion = version;
    firmwareUrl = url;
    firmwareMd5 = md5;
    writeStringToFile(FILE_OTA_DOWNLOAD_FW,
                      version + TEXT_FIELD_SEPARATOR + url + TEXT_FIELD_SEPARATOR + md5);
    logMascara(MASCARA_INFO, LOG_INFO, "Update '%s' file", FILE_OTA_DOWNLOAD_FW.c_str());
}

}  // namespace vornal
