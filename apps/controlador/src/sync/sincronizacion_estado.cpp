// What a module reports of itself, taken into its proxy at the end of every
// pass (inputs, CAMs, temperatures, the NIT request and its alarms), and the
// web refresh requests handed to a module.
#include <cstdint>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "model/globales.h"
#include "registry/modulo.h"
#include "registry/sincronizacionDatos.h"

namespace vornal {

namespace {

const int TIMEOUT_ESTADO_MS = 6000;
const int TIMEOUT_REFRESCO_MS = 4000;

using json = nlohmann::json;

// A member of an object; null when the value is no object or lacks it.
const json& miembro(const json& objeto, const char* nombre) {
    static const json nulo;
    if (!objeto.is_object()) return nulo;
    auto it = objeto.find(nombre);
    return it != objeto.end() ? *it : nulo;
}

// A number member; 0 when it is missing or holds anything but a number.
long long numero(const json& objeto, const char* nombre) {
    const json& v = miembro(objeto, nombre);
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
    return 0;
}

// The elements of an array member; none when it is missing or no array.
const json& lista(const json& objeto, const char* nombre) {
    static const json vacia = json::array();
    const json& v = miembro(objeto, nombre);
    return v.is_array() ? v : vacia;
}

}  // namespace

int sincronizacionDatos::actualizaAlarmasyEstado() {
    logMascara(MASCARA_INFO, LOG_INFO, "******* actualizaAlarmasyEstado  ******************");
    if (cliente == nullptr || modulo == nullptr) {
        logMascara(MASCARA_ERRORES, LOG_ERR, "Error accesing REMOTE module (3). Code error : %d in file %s, line %d\n",
                   XmlrpcClient::FAULT_NOT_CONNECTED, __FILE__, __LINE__);
        return 0;
    }
    std::string texto;
    int codigo = 0;
    cliente->getAlarmasEstadoControlador(texto, codigo, TIMEOUT_ESTADO_MS);
    if (codigo == 1) return 0;
    logMascara(MASCARA_INFO, LOG_INFO, "******* actualizaAlarmasyEstado %s", texto.c_str());

    json doc;
    try {
        doc = json::parse(texto);
    } catch (const json::exception& e) {
        logMascara(MASCARA_INFO, LOG_ERR, "error happend, err=%s", e.what());
        return 0;
    }

    modulo->nitSolicitada = numero(doc, "outputNIT") != 0;

    int entradas = 1;
    for (const char* tipo : {"inrf", "inip"}) {
        for (const json& e : lista(doc, tipo)) {
            const long long id = numero(e, "id");
            entradas &= modulo->actualizarEstadoEntrada(
                id < INT32_MIN || id > INT32_MAX ? -1 : static_cast<int>(id), static_cast<unsigned>(numero(e, "locked")),
                static_cast<unsigned>(numero(e, "nimMode")), static_cast<unsigned>(numero(e, "timeOk")));
        }
    }
    for (const json& c : lista(doc, "cam")) {
        auto corto = [&c](const char* nombre) { return static_cast<uint16_t>(numero(c, nombre)); };
        modulo->actualizarEstadosCam(corto("id"), corto("sync"), corto("status"), corto("bitrate"), corto("services"),
                                     corto("streams"));
    }
    const json& temperatura = miembro(doc, "temperature");
    const int temperaturas =
        modulo->actualizarTemperaturas(static_cast<int32_t>(numero(temperatura, "pcb")),
                                       static_cast<int32_t>(numero(temperatura, "cpu")),
                                       static_cast<int32_t>(numero(temperatura, "fpga")));

    std::set<std::string> alarmas;
    for (const json& a : lista(doc, "alarms")) alarmas.insert(a.is_string() ? a.get<std::string>() : std::string());
    if (modulo->fwDistinta) alarmas.insert("firmware");
    const int avisos = modulo->setAlarms(std::move(alarmas));
    return entradas & temperaturas & avisos;
}

int sincronizacionDatos::setRefrescoWeb(uint16_t valor) {
    logMascara(MASCARA_INFO, LOG_DEBUG, "refresco : %d", valor);
    if (cliente == nullptr) return 0;
    int codigo = -1;
    cliente->setRefrescoWeb(valor, codigo, TIMEOUT_REFRESCO_MS);
    // No answer, no result code: the request stays for the next turn.
    if (cliente->fault && codigo == -1) return 0;
    return codigo == 0 ? 1 : 0;
}

}  // namespace vornal
