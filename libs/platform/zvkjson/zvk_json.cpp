// Reader of the installation wizard's JSON file on json-c: every record is
// checked when the document is parsed, and a document with one bad member is
// refused whole.
#include "platform/zvk_json.h"

#include <json-c/json.h>

#include <cstdint>
#include <limits>
#include <set>

namespace vornal {

// Filled only for a document accepted whole; the get methods copy from it into the public fields
// of the same names.
struct zvk_json::Leido {
    std::string Codtimezone, Idtimezone, Subtimezone, idioma_preferente;
    int16_t modoSalidaRF = 0, modoEntradaRF = 0, bandaSatelite = 0;
    uint16_t Oscilador_alto = 0, Oscilador_bajo = 0, Oscilador_bandaC = 0;
    sConfigRed configRed;
    std::vector<sDatosModulo> modulos;
    std::vector<sDatosServicio> servicios;
    std::vector<sDatosSalida> salidas;
    std::vector<sDatosMuxEntrada> muxEntradas;
    std::vector<sDatosDiSEqC> diseqc;
    std::vector<sDatosRed> redes;
};

namespace {

// Reads members of one object; the first member of a wrong type or range
// clears ok and leaves its field as it was.
class Lector {
public:
    // ok is held by reference and handed on to the readers of list elements, so a failure at any
    // depth reaches parse_json_string's flag.
    Lector(json_object* objeto, bool& ok) : objeto_(objeto), ok_(ok) {}

    // A missing member leaves the field as it was, which for a new record is its default.
    void texto(const char* clave, std::string& campo) {
        json_object* v = miembro(clave);
        if (v == nullptr) return;
        if (!json_object_is_type(v, json_type_string)) {
            ok_ = false;
            return;
        }
        // Taking the length from json-c keeps the whole string, even one with a zero byte inside.
        campo.assign(json_object_get_string(v), json_object_get_string_len(v));
    }
    // Text or integer, kept as text.
    void textoOEntero(const char* clave, std::string& campo) {
        // An integer is turned into its decimal text, 1 becoming "1"; any other non-string type
        // goes through texto, which clears ok.
        json_object* v = miembro(clave);
        if (v == nullptr) return;
        if (json_object_is_type(v, json_type_int))
            campo = std::to_string(json_object_get_int64(v));
        else
            texto(clave, campo);
    }
    template <class T>
    void entero(const char* clave, T& campo) {
        json_object* v = miembro(clave);
        if (v == nullptr) return;
        if (!json_object_is_type(v, json_type_int)) {
            ok_ = false;
            return;
        }
        // A value above INT64_MAX reads as INT64_MAX, out of every field's range.
        const int64_t n = json_object_get_int64(v);
        // The bounds of fields up to 32 bits all fit in int64, so 65536 > 65535 refuses a uint16_t
        // and -1 < 0 refuses any unsigned field.
        if (n < int64_t(std::numeric_limits<T>::min()) || n > int64_t(std::numeric_limits<T>::max())) {
            ok_ = false;
            return;
        }
        campo = static_cast<T>(n);
    }
    // The array under clave, each element an object handed to leer; a member
    // that is not an array of objects clears ok.
    template <class F>
    void lista(const char* clave, F leer) {
        json_object* v = miembro(clave);
        if (v == nullptr) return;
        if (!json_object_is_type(v, json_type_array)) {
            ok_ = false;
            return;
        }
        const size_t n = json_object_array_length(v);
        // Reading stops after the first failing element; the elements after it are not read.
        for (size_t i = 0; i < n && ok_; ++i) {
            json_object* e = json_object_array_get_idx(v, i);
            if (e == nullptr || !json_object_is_type(e, json_type_object)) {
                ok_ = false;
                return;
            }
            // The element's reader shares the same ok flag.
            Lector sub(e, ok_);
            leer(sub);
        }
    }

private:
    // get_ex returns false for a missing key; json-c holds a JSON null as a null pointer, so a
    // null member also reads as missing.
    json_object* miembro(const char* clave) const {
        json_object* v = nullptr;
        if (!json_object_object_get_ex(objeto_, clave, &v)) return nullptr;
        return v;
    }
    json_object* objeto_;
    bool& ok_;
};

// Keys are looked up by name, so the order of members in the file does not matter; bitrateCAM,
// Atenuacion and ResetFactory are not read and keep their defaults.
void leerModulo(Lector& l, sDatosModulo& m) {
    l.texto("MAC", m.MAC);
    l.texto("HostName", m.HostName);
    l.texto("LabelName", m.LabelName);
    l.entero("Modelo", m.Modelo);
    l.entero("Master", m.Master);
    l.texto("HWVersion", m.HWVersion);
    l.texto("NumeroSerie", m.NumeroSerie);
}

// Each audio is appended straight into this service's list.
void leerServicio(Lector& l, sDatosServicio& s) {
    l.entero("OSID", s.OSID);
    l.entero("SID", s.SID);
    l.entero("TSID", s.TSID);
    l.entero("ONID", s.ONID);
    l.texto("NombreEntrada", s.NombreEntrada);
    l.texto("Nombre", s.Nombre);
    l.entero("NombreForzado", s.NombreForzado);
    l.entero("Tipo", s.Tipo);
    l.entero("Video_Peak_Bit_Rate", s.Video_Peak_Bit_Rate);
    l.entero("Transcoded", s.Transcoded);
    l.entero("numPIDsCA", s.numPIDsCA);
    l.entero("numMaxPIDsCA", s.numMaxPIDsCA);
    l.entero("VideoFormat", s.VideoFormat);
    l.entero("Descifrar", s.Descifrar);
    l.entero("LCN", s.LCN);
    l.entero("Servicio_Clonado", s.Servicio_Clonado);
    l.entero("SID_Padre", s.SID_Padre);
    l.entero("Satellite_id", s.Satellite_id);
    l.lista("Audios", [&s](Lector& a) {
        sAudioServicio audio;
        a.texto("Lang", audio.Lang);
        a.entero("Audio_Type", audio.Audio_Type);
        a.entero("StreamID", audio.StreamID);
        s.Audios.push_back(std::move(audio));
    });
}

void leerSalida(Lector& l, sDatosSalida& s) {
    l.texto("MAC", s.MAC);
    l.entero("Tipo_Salida", s.Tipo_Salida);
    // The output's "ONID" goes into ONID_Out.
    l.entero("ONID", s.ONID_Out);
    l.entero("Frecuencia", s.Frecuencia);
    l.entero("salidaSymbolRate", s.salidaSymbolRate);
    l.entero("Num_Salida", s.Num_Salida);
    l.entero("Ancho_Banda", s.Ancho_Banda);
    l.entero("Modo_OFDM", s.Modo_OFDM);
    l.entero("Intervalo_Guarda", s.Intervalo_Guarda);
    l.entero("Constelacion", s.Constelacion);
    l.entero("Code_Rate", s.Code_Rate);
    l.entero("Espectro_Salida", s.Espectro_Salida);
    l.entero("Modo_Salida_Modulacion", s.Modo_Salida_Modulacion);
    l.entero("Activo", s.Activo);
}

void leerMux(Lector& l, sDatosMuxEntrada& m) {
    l.entero("index", m.index);
    // The MAC is only read here; getMuxEntradas checks it against the modules.
    l.texto("Modulo", m.Modulo);
    l.entero("TSID", m.TSID);
    l.entero("ONID", m.ONID);
    l.entero("Frecuencia", m.Frecuencia);
    l.entero("Posicion", m.Posicion);
    l.entero("Banda", m.Banda);
    l.entero("Bandwidth", m.Bandwidth);
    l.entero("Entrada_SymbolRate", m.Entrada_SymbolRate);
}

void leerDiSEqC(Lector& l, sDatosDiSEqC& d) {
    // The file's "Nombre" goes into the lowercase nombre.
    l.texto("Nombre", d.nombre);
    l.entero("Posicion", d.Posicion);
    // The only signed field of this record, so -50 is accepted.
    l.entero("Orbita", d.Orbita);
    l.entero("Polaridad", d.Polaridad);
    l.entero("Banda", d.Banda);
}

void leerRed(Lector& l, sDatosRed& r) {
    l.texto("network_name", r.network_name);
    l.entero("network_NID", r.network_NID);
    l.entero("network_TSID_inicio", r.network_TSID_inicio);
    l.entero("network_ONID", r.network_ONID);
    l.entero("network_Nit_patron", r.network_Nit_patron);
    l.entero("network_Version_nit_patron", r.network_Version_nit_patron);
    l.entero("network_Tipo_NIT_patron", r.network_Tipo_NIT_patron);
    l.entero("network_Auto_service_list", r.network_Auto_service_list);
    l.entero("network_Lcn_offset", r.network_Lcn_offset);
    l.entero("network_Lcn_mode", r.network_Lcn_mode);
    l.entero("network_Block_pids", r.network_Block_pids);
    l.entero("network_Decrypt_pids", r.network_Decrypt_pids);
    l.entero("network_Ci_Tv_type", r.network_Ci_Tv_type);
    l.entero("network_LG_comp_VSecure", r.network_LG_comp_VSecure);
    l.entero("network_network_Force_servicename", r.network_network_Force_servicename);
    l.entero("Cell_ID", r.Cell_ID);
}

// A default record for each element, so its missing members read as 0 or empty; it is appended
// even if reading failed, but a refused document drops the whole Leido.
template <class R, class F>
void leerLista(Lector& l, const char* clave, std::vector<R>& destino, F leer) {
    l.lista(clave, [&](Lector& e) {
        R registro;
        leer(e, registro);
        destino.push_back(std::move(registro));
    });
}

}  // namespace

zvk_json::zvk_json() = default;

// json_object_put drops the document's reference; deleting a null Leido does nothing.
zvk_json::~zvk_json() {
    if (documento_ != nullptr) json_object_put(documento_);
    delete leido_;
}

// The earlier document and records are released first, so a refused second call leaves none:
// getModules then clears modulos, while the other getters leave their fields as they were.
int zvk_json::parse_json_string(const std::string& texto) {
    if (documento_ != nullptr) json_object_put(documento_);
    documento_ = nullptr;
    delete leido_;
    leido_ = nullptr;

    json_tokener* tokener = json_tokener_new();
    if (tokener == nullptr) return 0;
    // The length is passed explicitly, so only the bytes of texto are parsed.
    json_object* doc = json_tokener_parse_ex(tokener, texto.c_str(), int(texto.size()));
    // Only white space may follow the document.
    bool entero = json_tokener_get_error(tokener) == json_tokener_success;
    // Scanning from where parsing stopped: in "{...} x" the space passes and the x refuses the
    // document.
    for (size_t i = json_tokener_get_parse_end(tokener); entero && i < texto.size(); ++i)
        entero = texto[i] == ' ' || texto[i] == '\n' || texto[i] == '\r' || texto[i] == '\t';
    json_tokener_free(tokener);
    if (doc == nullptr) return 0;
    // The document is kept even when refused for trailing text or for not being an object, so
    // to_string still shows it.
    documento_ = doc;
    if (!entero || !json_object_is_type(doc, json_type_object)) return 0;

    auto* d = new Leido();
    // One flag shared by every reader below; any bad member anywhere clears it.
    bool ok = true;
    Lector l(doc, ok);
    l.texto("Codtimezone", d->Codtimezone);
    l.texto("Idtimezone", d->Idtimezone);
    l.texto("Subtimezone", d->Subtimezone);
    l.texto("idioma_preferente", d->idioma_preferente);
    l.entero("modoSalidaRF", d->modoSalidaRF);
    l.entero("modoEntradaRF", d->modoEntradaRF);
    l.entero("Oscilador_alto", d->Oscilador_alto);
    l.entero("Oscilador_bajo", d->Oscilador_bajo);
    l.entero("Oscilador_bandaC", d->Oscilador_bandaC);
    l.entero("bandaSatelite", d->bandaSatelite);
    l.textoOEntero("configRED_activar", d->configRed.activar);
    l.textoOEntero("configRED_DHCP", d->configRed.DHCP);
    l.textoOEntero("configRED_IP", d->configRed.IP);
    l.textoOEntero("configRED_Mascara", d->configRed.Mascara);
    l.textoOEntero("configRED_Puerta", d->configRed.Puerta);
    l.textoOEntero("configRED_DNS_primario", d->configRed.DNS_primario);
    l.textoOEntero("configRED_DNS_secundario", d->configRed.DNS_secundario);
    leerLista(l, "Modulos", d->modulos, leerModulo);
    leerLista(l, "Servicios", d->servicios, leerServicio);
    leerLista(l, "Salidas", d->salidas, leerSalida);
    leerLista(l, "MuxEntradas", d->muxEntradas, leerMux);
    leerLista(l, "Diseqc", d->diseqc, leerDiSEqC);
    leerLista(l, "Redes", d->redes, leerRed);
    // One failure discards every record read, even from lists that were correct.
    if (!ok) {
        delete d;
        return 0;
    }
    leido_ = d;
    return 1;
}

std::string zvk_json::to_string() const {
    if (documento_ == nullptr) return "null";
    // The text belongs to json-c and is copied into the returned string.
    return json_object_to_json_string(documento_);
}

int zvk_json::getModules() {
    // Without a taken document the module list is cleared and the count is 0.
    modulos = leido_ != nullptr ? leido_->modulos : std::vector<sDatosModulo>{};
    if (leido_ != nullptr) {
        // The RF modes come with the modules, not with getDatosCabecera or getOsciladoresLNB.
        modoSalidaRF = leido_->modoSalidaRF;
        modoEntradaRF = leido_->modoEntradaRF;
    }
    return int(modulos.size());
}

void zvk_json::getDISEqC() {
    // Without a taken document the list keeps whatever it held.
    if (leido_ != nullptr) diseqc = leido_->diseqc;
}

void zvk_json::getConfiguracionConfigRed() {
    if (leido_ != nullptr) configRed = leido_->configRed;
}

void zvk_json::getDatosCabecera() {
    if (leido_ == nullptr) return;
    Codtimezone = leido_->Codtimezone;
    Idtimezone = leido_->Idtimezone;
    Subtimezone = leido_->Subtimezone;
    idioma_preferente = leido_->idioma_preferente;
}

void zvk_json::getOsciladoresLNB() {
    if (leido_ == nullptr) return;
    Oscilador_alto = leido_->Oscilador_alto;
    Oscilador_bajo = leido_->Oscilador_bajo;
    Oscilador_bandaC = leido_->Oscilador_bandaC;
    bandaSatelite = leido_->bandaSatelite;
}

void zvk_json::getRedesCabecera() {
    if (leido_ != nullptr) redes = leido_->redes;
}

int zvk_json::getServicios() {
    if (leido_ != nullptr) servicios = leido_->servicios;
    // The count is of the list as it now stands, which may be older contents when there is no
    // taken document.
    return int(servicios.size());
}

int zvk_json::getSalidas() {
    if (leido_ != nullptr) salidas = leido_->salidas;
    return int(salidas.size());
}

int zvk_json::getMuxEntradas(uint16_t numModulos, bool& ok) {
    if (leido_ != nullptr) muxEntradas = leido_->muxEntradas;
    // numModulos is only tested against zero; it is never compared with the list's size.
    if (numModulos == 0 || modulos.empty()) ok = false;
    std::set<std::string> macs;
    // The MACs come from modulos as getModules filled it, not from the parsed document, so
    // getModules must be called first.
    for (const auto& m : modulos) macs.insert(m.MAC);
    for (const auto& mux : muxEntradas)
        if (macs.count(mux.Modulo) == 0) ok = false;
    return int(muxEntradas.size());
}

// A linear scan over salidas as getSalidas filled it; before that call it finds nothing, and with
// duplicates the first match is returned.
bool zvk_json::getDatosSalida(const std::string& mac, uint16_t numSalida, sDatosSalida& salida) const {
    for (const auto& s : salidas)
        if (s.MAC == mac && s.Num_Salida == numSalida) {
            salida = s;
            return true;
        }
    return false;
}

}  // namespace vornal
