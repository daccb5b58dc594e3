// Reader of the installation wizard's JSON file: the headend values and the
// module, service, output, input multiplex, DiSEqC and network lists.
//
// The file is one JSON object.  Its members (names from constants/wizard_keys.h):
//
//   "Codtimezone", "Idtimezone", "Subtimezone", "idioma_preferente"   text
//   "modoSalidaRF", "modoEntradaRF", "bandaSatelite"                  integer
//   "Oscilador_alto", "Oscilador_bajo", "Oscilador_bandaC"            integer
//   "configRED_activar" ... "configRED_DNS_secundario"                text or integer
//   "Modulos"      [{"MAC", "HostName", "LabelName", "Modelo", "Master",
//                    "HWVersion", "NumeroSerie"}]
//   "Servicios"    [{"OSID", "SID", "TSID", "ONID", "NombreEntrada", "Nombre",
//                    "NombreForzado", "Tipo", "Video_Peak_Bit_Rate", "Transcoded",
//                    "numPIDsCA", "numMaxPIDsCA", "VideoFormat", "Descifrar", "LCN",
//                    "Servicio_Clonado", "SID_Padre", "Satellite_id",
//                    "Audios": [{"Lang", "Audio_Type", "StreamID"}]}]
//   "Salidas"      [{"MAC", "Num_Salida", "Tipo_Salida", "ONID" (the output's
//                    ONID), "Frecuencia", "salidaSymbolRate", "Ancho_Banda",
//                    "Modo_OFDM", "Intervalo_Guarda", "Constelacion", "Code_Rate",
//                    "Espectro_Salida", "Modo_Salida_Modulacion", "Activo"}]
//   "MuxEntradas"  [{"index", "Modulo" (MAC of a listed module), "TSID", "ONID",
//                    "Frecuencia", "Posicion", "Banda", "Bandwidth",
//                    "Entrada_SymbolRate"}]
//   "Diseqc"       [{"Nombre", "Posicion", "Orbita", "Polaridad", "Banda"}]
//   "Redes"        [{"network_name", "network_NID", "network_TSID_inicio", ...,
//                    "network_network_Force_servicename", "Cell_ID"}]
//
// Text members are JSON strings; number members are JSON integers that fit
// the field (16-bit or 32-bit, signed or not as the record gives).  A member
// left out reads as 0 or the empty text, a list left out as an empty list.
// A document that does not parse, is not an object, or holds a member of the
// wrong type or out of its field's range is refused whole: it yields no
// module and no other record.
#ifndef PLATFORM_ZVK_JSON_H
#define PLATFORM_ZVK_JSON_H

#include <cstdint>
#include <string>
#include <vector>

struct json_object;

namespace vornal {

struct sDatosModulo {
    std::string MAC;
    std::string HostName;
    std::string LabelName;
    uint16_t Modelo = 0;
    uint16_t Master = 0;
    std::string HWVersion;
    std::string NumeroSerie;
    uint32_t bitrateCAM = 0;
    int16_t Atenuacion = 0;
    uint16_t ResetFactory = 0;
};

struct sAudioServicio {
    std::string Lang;
    uint16_t Audio_Type = 0;
    uint16_t StreamID = 0;
};

struct sDatosServicio {
    uint16_t OSID = 0;
    uint16_t SID = 0;
    uint16_t TSID = 0;
    uint16_t ONID = 0;
    std::string NombreEntrada;
    std::string Nombre;
    uint16_t NombreForzado = 0;
    uint16_t Tipo = 0;
    uint16_t Video_Peak_Bit_Rate = 0;
    uint16_t Transcoded = 0;
    uint16_t numPIDsCA = 0;
    uint16_t numMaxPIDsCA = 0;
    uint16_t VideoFormat = 0;
    uint16_t Descifrar = 0;
    uint16_t LCN = 0;
    uint16_t Servicio_Clonado = 0;
    uint16_t SID_Padre = 0;
    uint16_t Satellite_id = 0;
    std::vector<sAudioServicio> Audios;
};

struct sDatosSalida {
    std::string MAC;
    uint16_t Tipo_Salida = 0;
    uint16_t ONID_Out = 0;
    uint32_t Frecuencia = 0;
    uint16_t salidaSymbolRate = 0;
    uint16_t Num_Salida = 0;
    uint16_t Ancho_Banda = 0;
    uint16_t Modo_OFDM = 0;
    uint16_t Intervalo_Guarda = 0;
    uint16_t Constelacion = 0;
    uint16_t Code_Rate = 0;
    uint16_t Espectro_Salida = 0;
    uint16_t Modo_Salida_Modulacion = 0;
    uint16_t Activo = 0;
};

struct sDatosMuxEntrada {
    uint16_t index = 0;
    uint16_t TSID = 0;
    uint16_t ONID = 0;
    uint32_t Frecuencia = 0;
    uint16_t Posicion = 0;
    uint16_t Banda = 0;
    uint16_t Bandwidth = 0;
    uint16_t Entrada_SymbolRate = 0;
    // MAC of the module that tunes it.
    std::string Modulo;
};

struct sDatosDiSEqC {
    std::string nombre;
    uint16_t Posicion = 0;
    int32_t Orbita = 0;
    uint16_t Polaridad = 0;
    uint16_t Banda = 0;
};

struct sDatosRed {
    std::string network_name;
    uint16_t network_NID = 0;
    uint16_t network_TSID_inicio = 0;
    uint16_t network_ONID = 0;
    uint16_t network_Nit_patron = 0;
    uint16_t network_Version_nit_patron = 0;
    uint16_t network_Tipo_NIT_patron = 0;
    uint16_t network_Auto_service_list = 0;
    uint16_t network_Lcn_offset = 0;
    uint16_t network_Lcn_mode = 0;
    uint16_t network_Block_pids = 0;
    uint16_t network_Decrypt_pids = 0;
    uint16_t network_Ci_Tv_type = 0;
    uint16_t network_LG_comp_VSecure = 0;
    uint16_t network_network_Force_servicename = 0;
    uint16_t Cell_ID = 0;
};

// The network settings the wizard may carry; read, used by nobody here.
struct sConfigRed {
    std::string activar, DHCP, IP, Mascara, Puerta, DNS_primario, DNS_secundario;
};

class zvk_json {
public:
    zvk_json();
    ~zvk_json();
    zvk_json(const zvk_json&) = delete;
    zvk_json& operator=(const zvk_json&) = delete;

    // Parses the wizard document; 1 when it was taken, 0 when refused (see
    // above).  A second call replaces the first.
    int parse_json_string(const std::string& texto);
    // The parsed document in json-c's text form; "null" without one.
    std::string to_string() const;

    // Fill the lists and values below from the parsed document; the
    // counting ones answer the number of records.
    int getModules();
    void getDISEqC();
    void getConfiguracionConfigRed();
    void getDatosCabecera();
    void getOsciladoresLNB();
    void getRedesCabecera();
    int getServicios();
    int getSalidas();
    // Fills muxEntradas.  ok (true on entry) turns false when there are no
    // modules or a multiplex's "Modulo" names no module of the list.
    int getMuxEntradas(uint16_t numModulos, bool& ok);
    // The output of that module and number; false when there is none.
    bool getDatosSalida(const std::string& mac, uint16_t numSalida, sDatosSalida& salida) const;

    std::string Codtimezone, Idtimezone, Subtimezone, idioma_preferente;
    int16_t modoSalidaRF = 0;
    int16_t modoEntradaRF = 0;
    uint16_t Oscilador_alto = 0;
    uint16_t Oscilador_bajo = 0;
    uint16_t Oscilador_bandaC = 0;
    int16_t bandaSatelite = 0;
    sConfigRed configRed;

    std::vector<sDatosModulo> modulos;
    std::vector<sDatosServicio> servicios;
    std::vector<sDatosSalida> salidas;
    std::vector<sDatosMuxEntrada> muxEntradas;
    std::vector<sDatosDiSEqC> diseqc;
    std::vector<sDatosRed> redes;

private:
    // The document as read, every record checked; the getters copy from it.
    struct Leido;
    json_object* documento_ = nullptr;
    Leido* leido_ = nullptr;
};

}  // namespace vornal

#endif
