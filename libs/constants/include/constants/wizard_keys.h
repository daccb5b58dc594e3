// Wizard key group: member names of the installation wizard's configuration
// document (FILE_WIZARD_CONFIG).  The three time-zone keys carry WIZARD in
// their names because KEY_IDTIMEZONE and friends already name the settings.
//
// VORNAL_WIZARD_KEY_CONSTANTS(X) calls X(name, value) for every key in
// declaration order.
#ifndef VORNAL_CONSTANTS_WIZARD_KEYS_H
#define VORNAL_CONSTANTS_WIZARD_KEYS_H

#include <string>

// The nine blocks hold 14+27+13+11+12+7+4+16+1 = 105 keys, the count the tests expect of this
// list, and the tests also require that no two keys hold the same value. Some keys differ only in
// case or underscores, such as KEY_VIDEO_PEAK_BIT_RATE "Video_Peak_Bit_Rate" and
// KEY_VIDEO_PEAK_BITRATE "Video_peak_bitrate", so each value must be kept exactly as written.
// Adding, removing or moving a key changes that count, or the first and last names the tests check
// (KEY_MODULOS and KEY_CELL_ID).
#define VORNAL_WIZARD_KEY_CONSTANTS(X) \
    /* Modules (14 keys) */ \
    X(KEY_MODULOS, "Modulos") \
    X(KEY_MAC, "MAC") \
    X(KEY_HOST, "Host") \
    X(KEY_INTERFAZ, "Interfaz") \
    X(KEY_HOST_NAME, "HostName") \
    X(KEY_LABEL_NAME, "LabelName") \
    X(KEY_MODELO, "Modelo") \
    X(KEY_MASTER, "Master") \
    X(KEY_HW_VERSION, "HWVersion") \
    X(KEY_NUMERO_SERIE, "NumeroSerie") \
    X(KEY_CIMAXPLUS, "cimaxplus") \
    X(KEY_NFS_SERVER, "NFS_Server") \
    X(KEY_MODO_SALIDA_RF, "modoSalidaRF") \
    X(KEY_MODO_ENTRADA_RF, "modoEntradaRF") \
    /* Services (27 keys) */ \
    X(KEY_SERVICIOS, "Servicios") \
    X(KEY_OSID, "OSID") \
    X(KEY_SID, "SID") \
    X(KEY_TSID, "TSID") \
    X(KEY_ONID, "ONID") \
    X(KEY_NOMBRE, "Nombre") \
    X(KEY_NOMBRE_ENTRADA, "NombreEntrada") \
    X(KEY_NOMBRE_FORZADO, "NombreForzado") \
    X(KEY_VIDEO_COMPONENT_TYPE, "Video_Component_Type") \
    X(KEY_VIDEO_PEAK_BIT_RATE, "Video_Peak_Bit_Rate") \
    X(KEY_TIPO, "Tipo") \
    X(KEY_TRANSCODED, "Transcoded") \
    X(KEY_NUM_PIDS_CA, "numPIDsCA") \
    X(KEY_NUM_MAX_PIDS_CA, "numMaxPIDsCA") \
    X(KEY_DESCIFRAR, "Descifrar") \
    X(KEY_LCN, "LCN") \
    X(KEY_OLCN, "OLCN") \
    X(KEY_SERVICIO_CLONADO, "Servicio_Clonado") \
    X(KEY_SID_PADRE, "SID_Padre") \
    X(KEY_SATELLITE, "Satellite") \
    X(KEY_SATELLITE_ID, "Satellite_id") \
    X(KEY_VIDEO_FORMAT, "VideoFormat") \
    X(KEY_AUDIOS, "Audios") \
    X(KEY_INDEX_ENTRADA, "Index_Entrada") \
    X(KEY_LANG, "Lang") \
    X(KEY_AUDIO_TYPE, "Audio_Type") \
    X(KEY_STREAM_ID, "StreamID") \
    /* Outputs (13 keys) */ \
    X(KEY_SALIDAS, "Salidas") \
    X(KEY_TIPO_SALIDA, "Tipo_Salida") \
    X(KEY_FRECUENCIA, "Frecuencia") \
    X(KEY_SALIDA_SYMBOL_RATE, "salidaSymbolRate") \
    X(KEY_NUM_SALIDA, "Num_Salida") \
    X(KEY_ANCHO_BANDA, "Ancho_Banda") \
    X(KEY_MODO_OFDM, "Modo_OFDM") \
    X(KEY_INTERVALO_GUARDA, "Intervalo_Guarda") \
    X(KEY_CONSTELACION, "Constelacion") \
    X(KEY_CODE_RATE, "Code_Rate") \
    X(KEY_ESPECTRO_SALIDA, "Espectro_Salida") \
    X(KEY_MODO_SALIDA_MODULACION, "Modo_Salida_Modulacion") \
    X(KEY_ACTIVO, "Activo") \
    /* Input multiplexes (11 keys) */ \
    X(KEY_MUX_ENTRADAS, "MuxEntradas") \
    X(KEY_INDEX, "index") \
    X(KEY_MODULO, "Modulo") \
    X(KEY_DISEQC, "Diseqc") \
    X(KEY_POSICION, "Posicion") \
    X(KEY_ORBITA, "Orbita") \
    X(KEY_POLARIDAD, "Polaridad") \
    X(KEY_BANDA, "Banda") \
    X(KEY_BANDWIDTH, "Bandwidth") \
    X(KEY_INPUT, "Input") \
    X(KEY_ENTRADA_SYMBOL_RATE, "Entrada_SymbolRate") \
    /* Headend data (12 keys) */ \
    X(KEY_WIZARD_CODTIMEZONE, "Codtimezone") \
    X(KEY_WIZARD_IDTIMEZONE, "Idtimezone") \
    X(KEY_WIZARD_SUBTIMEZONE, "Subtimezone") \
    X(KEY_IDIOMA_PREFERENTE, "idioma_preferente") \
    X(KEY_NO_SATELLITE, "No_Satellite") \
    X(KEY_FREQUENCY, "Frequency") \
    X(KEY_SYMBOL_RATE, "SymbolRate") \
    X(KEY_WEST_EAST_FLAG, "West_East_Flag") \
    X(KEY_VIDEO_TYPE, "Video_Type") \
    X(KEY_VIDEO_PEAK_BITRATE, "Video_peak_bitrate") \
    X(KEY_PROVEEDOR, "Proveedor") \
    X(KEY_LANGUAGE_CODE, "Language_code") \
    /* Network configuration (7 keys) */ \
    X(KEY_CONFIG_RED_ACTIVAR, "configRED_activar") \
    X(KEY_CONFIG_RED_DHCP, "configRED_DHCP") \
    X(KEY_CONFIG_RED_IP, "configRED_IP") \
    X(KEY_CONFIG_RED_MASCARA, "configRED_Mascara") \
    X(KEY_CONFIG_RED_PUERTA, "configRED_Puerta") \
    X(KEY_CONFIG_RED_DNS_PRIMARIO, "configRED_DNS_primario") \
    X(KEY_CONFIG_RED_DNS_SECUNDARIO, "configRED_DNS_secundario") \
    /* LNB oscillators and satellite band (4 keys) */ \
    X(KEY_OSCILADOR_ALTO, "Oscilador_alto") \
    X(KEY_OSCILADOR_BAJO, "Oscilador_bajo") \
    X(KEY_OSCILADOR_BANDA_C, "Oscilador_bandaC") \
    X(KEY_BANDA_SATELITE, "bandaSatelite") \
    /* Networks (16 keys) */ \
    X(KEY_REDES, "Redes") \
    X(KEY_NETWORK_NAME, "network_name") \
    X(KEY_NETWORK_NID, "network_NID") \
    X(KEY_NETWORK_TSID_INICIO, "network_TSID_inicio") \
    X(KEY_NETWORK_ONID, "network_ONID") \
    X(KEY_NETWORK_NIT_PATRON, "network_Nit_patron") \
    X(KEY_NETWORK_VERSION_NIT_PATRON, "network_Version_nit_patron") \
    X(KEY_NETWORK_TIPO_NIT_PATRON, "network_Tipo_NIT_patron") \
    X(KEY_NETWORK_AUTO_SERVICE_LIST, "network_Auto_service_list") \
    X(KEY_NETWORK_LCN_OFFSET, "network_Lcn_offset") \
    X(KEY_NETWORK_LCN_MODE, "network_Lcn_mode") \
    X(KEY_NETWORK_BLOCK_PIDS, "network_Block_pids") \
    X(KEY_NETWORK_DECRYPT_PIDS, "network_Decrypt_pids") \
    X(KEY_NETWORK_CI_TV_TYPE, "network_Ci_Tv_type") \
    X(KEY_NETWORK_LG_COMP_VSECURE, "network_LG_comp_VSecure") \
    X(KEY_NETWORK_NETWORK_FORCE_SERVICENAME, "network_network_Force_servicename") \
    /* Cell (1 key) */ \
    X(KEY_CELL_ID, "Cell_ID")

// The platform and slave method headers define this macro with the same body. The language accepts
// a repeated #define only when its replacement list is token for token the same, and that is what
// lets constants.h include all three headers. Changing the body here and not in the others makes
// any unit that includes two of them ill-formed. The macro stays defined after this header, so
// every unit that includes it can use the name.
#define VORNAL_DEFINE_STRING_CONSTANT(name, value) inline const std::string name{value};

namespace vornal {
// Expands to one inline const std::string per key inside namespace vornal, so all units that
// include the header share one object per key. Each string is built from its literal during
// dynamic initialisation. An object defined later in the same unit, like those at the top of the
// tests, is initialised after these strings, so it can copy a key during static start-up.
VORNAL_WIZARD_KEY_CONSTANTS(VORNAL_DEFINE_STRING_CONSTANT)
}  // namespace vornal

#endif  // VORNAL_CONSTANTS_WIZARD_KEYS_H
