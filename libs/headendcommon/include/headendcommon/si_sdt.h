#pragma once
// The service description table of one output: the output's services looked
// up in the SDTs of the inputs (templates), sectioned, with CRCs, and
// serialised as SDT actual or SDT other.
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "headendcommon/si_nit.h"
#include "headendcommon/si_sections.h"

namespace vornal {

class tSDT;

class SDTPatron : public std::vector<std::unique_ptr<tSDT>> {
public:
    virtual ~SDTPatron();
    // Parses raw sections into a new template unless a stored one has the
    // same ids, version and size.
    void addSDTPatron(const std::vector<char>& raw);
    int SDT_patron_exist(const std::vector<char>& raw) const;
};

class tSDT {
public:
    uint32_t data_size = 0;
    uint16_t table_id = 0x42;
    uint16_t transport_stream_id = 0;
    uint16_t original_network_id = 0;
    uint16_t version_number = 0;
    uint16_t modoScrambling = 0;
    uint16_t num_service = 0;
    std::vector<std::unique_ptr<SISectionSDT>> sections;
    std::unique_ptr<SISectionSDT> current_section;
    SDTPatron* patrones = nullptr;  // not owned
    std::map<uint16_t, datos_servicios> servicios;  // by SID

    tSDT();
    tSDT(uint16_t table_id, uint16_t transport_stream_id, uint16_t original_network_id,
         uint16_t version_number, uint16_t modoScrambling);
    virtual ~tSDT();

    void generarSDT();
    void getSDT(std::vector<char>& out, bool other);
    void generarSDTBufferChar(std::vector<char>& out, bool sin_version, bool other);
    int isSameTable(std::unique_ptr<tSDT>& previous);
    int compareSDT(const std::unique_ptr<tSDT>& other) const;
    int compareSDT(const std::vector<char>& raw) const;
    // Parses raw SDT sections; actual gives every section table id 0x42.
    // Every length is checked against the input: parsing stops at a
    // malformed section, which is not kept.
    void procesarSDT(const std::vector<char>& raw, bool actual);
    void procesarSDT(const char* raw, uint16_t size, bool actual);
    std::shared_ptr<SDTServices> buscar_servicio(const datos_servicios& service) const;
    std::shared_ptr<SDTServices> existServiceSDTpatrones(const datos_servicios& service) const;
    // last_section_number of the first section; -1 without sections.
    int getMaxSectionNumber() const;
    int getSDTVersion() const;
    static int leer_archivo_SDT_a_buffer(std::vector<char>& out);

    void generar_cabecera_primera_section();
    void generar_cabecera_section();
    void generar_service_loop();
    void cerrar_seccion(bool last);
    void cerrar_ultima_seccion();
};

}  // namespace vornal
