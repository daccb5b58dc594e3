#pragma once
// The headend's network information table: built from the network's
// parameters, the output transport streams and template NITs, divided into
// sections, written to the SI table directory, compared with the adopted
// NIT and parsed back from raw sections.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "headendcommon/si_sections.h"

namespace vornal {

// One service of an output, as the NIT and SDT builders take it.
struct datos_servicios {
    uint16_t SID = 0;           // service_id on the output
    uint16_t OSID = 0;          // service_id on its input
    uint16_t TSID = 0;          // transport_stream_id of its input
    uint16_t ONID = 0;          // original_network_id of its input
    uint16_t LCN = 0;
    uint16_t LCNAux = 0;
    uint16_t service_type = 0;  // low byte used
    uint16_t Descifrar = 0;     // non-zero: the headend descrambles it
    uint8_t Scrambled = 0;      // non-zero: scrambled on its input
    std::string Nombre;
    uint16_t forzarNombre = 0;  // 1: Nombre replaces the input's name
    std::string Proveedor;
};

// One transport stream sent out by the headend.
struct datos_salidas {
    uint16_t ModoSalidaRF = 0;  // 0 terrestrial, 1 cable, other: no delivery descriptor
    uint16_t TSID = 0;
    uint16_t ONID = 0;
    uint32_t Frecuencia = 0;    // kHz
    uint16_t Ancho_Banda = 0;
    uint16_t Modo_OFDM = 0;
    uint16_t Intervalo_Guarda = 0;
    uint16_t Constelacion = 0;
    uint16_t Code_Rate = 0;
    uint16_t Espectro_Salida = 0;
    uint16_t Modo_Salida_Modulacion = 0;
    uint16_t Symbol_Rate = 0;   // ksymbol/s
    std::map<uint16_t, datos_servicios> servicios;  // by SID
};

struct LCNMem {
    uint16_t TSID = 0;
    uint16_t ONID = 0;
    uint16_t SID = 0;
    uint16_t LCN = 0;
    LCNMem() = default;
    LCNMem(uint16_t TSID, uint16_t ONID, uint16_t SID, uint16_t LCN);
};

class LCNMemVector : public std::vector<std::shared_ptr<LCNMem>> {
public:
    // count := records with that LCN; the last of them.
    std::shared_ptr<LCNMem> buscaPorLCN(uint16_t LCN, uint16_t& count) const;
    std::shared_ptr<LCNMem> buscaPorLCNySID(uint16_t LCN, uint16_t SID) const;
    std::shared_ptr<LCNMem> buscaPorTSIDONIDSID(uint16_t TSID, uint16_t ONID, uint16_t SID) const;
};

// A transport stream received on the headend's inputs.  Also made from the
// packed form TSID + 65536 * ONID.
struct ts_onid {
    uint16_t TSID = 0;
    uint16_t ONID = 0;
    ts_onid() = default;
    ts_onid(uint16_t tsid, uint16_t onid) : TSID(tsid), ONID(onid) {}
    ts_onid(uint32_t packed)  // NOLINT: implicit on purpose
        : TSID(static_cast<uint16_t>(packed & 0xFFFF)), ONID(static_cast<uint16_t>(packed >> 16)) {}
    bool operator==(const ts_onid& o) const { return TSID == o.TSID && ONID == o.ONID; }
};

class tNIT;

class NITPatron : public std::vector<std::unique_ptr<tNIT>> {
public:
    virtual ~NITPatron();
    // Parses raw sections into a new template unless an equal one is there.
    void addNITPatron(const std::vector<char>& raw);
    int NIT_patron_exist(const std::unique_ptr<tNIT>& candidate) const;
};

class tNIT {
public:
    uint32_t data_size = 0;
    std::string country_code{"FRA"};
    uint8_t table_id = 0x40;
    uint16_t network_id = 0;
    std::string network_name;
    uint8_t version_number = 0;
    uint16_t auto_service_list = 0;
    uint16_t lcn_mode = 0;
    std::vector<std::unique_ptr<SISectionNIT>> sections;
    std::unique_ptr<SISectionNIT> current_section;
    LCNMemVector lcn_list;
    NITPatron patrones;
    std::vector<ts_onid> input_ts_ids;
    std::map<uint16_t, datos_salidas> salidas;  // by TSID

    tNIT();
    tNIT(std::string country_code, uint16_t network_id, std::string network_name,
         uint16_t auto_service_list, uint16_t lcn_mode, uint8_t table_id);
    virtual ~tNIT();

    // Builds the table and writes NIT_table_aux in the SI table directory.
    void generarNIT();
    // 1 when the table built equals the adopted NIT apart from versions and CRCs.
    int isSameTable();
    // Version of the adopted NIT + 1 (31 wraps to 0); 0 without one.
    int getNextNITVersion();
    // mode 1: the stored template NIT of the network; otherwise the adopted
    // NIT.  1 when read and at least 16 bytes long.
    static int leer_archivo_NIT_a_buffer(uint16_t network_id, std::vector<char>& out, int mode);

    // Parses raw NIT sections.  Every length is checked against the input:
    // parsing stops at a malformed section, which is not kept.
    void procesarNIT(const std::vector<char>& raw);
    void procesarNIT(const char* raw, uint16_t size);
    void addNITPatron(const std::vector<char>& raw);
    // 1 when the first sections agree in network_id, version and
    // last_section_number and the sizes are equal; 0 (also without sections).
    int compareNIT(const std::unique_ptr<tNIT>& other) const;
    int getTSinfo(uint16_t transport_stream_id, uint16_t original_network_id, unsigned long& frequency,
                  unsigned long& symbol_rate, uint16_t& polarization, uint16_t& orbital_position,
                  uint8_t& west_east_flag);
    // last_section_number of the first section; -1 without sections.
    int getMaxSectionNumber() const;
    // version_number of the first section; 0xFFFF without sections.
    int getNITVersion() const;
    void generarNITBufferChar(std::vector<char>& out, bool sin_version);

    // Steps of generarNIT.
    void generar_cabecera_primera_section();
    void generar_cabecera_section();
    void generar_network_name_descriptor();
    void generar_network_descriptors();
    void generar_TS_loop();
    void generate_cable_delivery_system_descriptor(const datos_salidas& salida, std::unique_ptr<NITTS>& ts);
    void generate_terrestrial_delivery_system_descriptor(const datos_salidas& salida,
                                                         std::unique_ptr<NITTS>& ts);
    void generate_service_list_descriptor(uint16_t TSID, std::unique_ptr<NITTS>& ts);
    void generate_lcn_descriptor(uint16_t TSID, uint16_t lcn_mode, uint16_t position,
                                 std::unique_ptr<NITTS>& ts);
    void cerrar_seccion(bool last);
    void cerrar_ultima_seccion();
    void generar_archivo_NIT();

private:
    // Closes the current section first when n more bytes of loops do not fit.
    void makeRoom(unsigned n);
    // A template's network_name_descriptor used in place of our own.
    std::shared_ptr<Descriptor> templateNetworkName() const;

    // The sections as cerrar_ultima_seccion laid them out to compute their
    // CRCs, and which sections with which CRCs they are: generarNITBufferChar
    // hands these bytes out again as long as the sections are the same.
    struct BuiltSection {
        const SISectionNIT* section;
        unsigned long crc;
    };
    std::vector<char> built_;
    std::vector<BuiltSection> built_from_;
    bool builtBytesCurrent() const;
};

}  // namespace vornal
