/*
 * Builds the output NIT from the configured outputs (salidas) and the received template NITs
 * (patrones), and parses received NIT bytes into sections of descriptors. generarNIT runs a fixed
 * sequence: first section, network name, template network descriptors, then one transport stream
 * entry per output. Each entry gets delivery, service list and LCN descriptors plus those of
 * matching template streams; closing the sections lays out their bytes with CRCs, and the file is
 * written last. makeRoom and cerrar_seccion open a new section when the running loop lengths would
 * pass the free space. The laid-out bytes are cached with each section's pointer and CRC, so
 * generarNITBufferChar reuses them while those are unchanged.
 */
#include "headendcommon/si_nit.h"

#include <algorithm>

#include <constants/si_tables.h>
#include <platform/files.h>
#include <platform/log.h>

#include "headendcommon/dvbutils.h"

#include "si_bytes.h"
#include "si_parse.h"

namespace vornal {

using si::get12;
using si::get16;
using si::get8;

namespace {

// Bytes of a NIT section behind section_length without any loop.
constexpr unsigned short kNitEmptyLength = 13;

// The adopted NIT file, read by isSameTable, by getNextNITVersion and by leer_archivo_NIT_a_buffer
// unless mode is 1; generar_archivo_NIT writes to a different name.
std::string adoptedNitPath() { return PATH_SI_TABLE_FILES + SI_NIT_TABLE; }

bool isFrenchTerritory(const std::string& code) {
    // For these codes, the terrestrial delivery descriptor is written with an all-ones frequency
    // and every other field zero.
    return code == "FRA" || code == "GLP" || code == "MTQ" || code == "REU" || code == "NCL";
}

// The private data specifier that goes with an LCN signalling mode.
bool specifierBelongsToMode(unsigned long pds, uint16_t mode) {
    // Modes 2 and 3 share a specifier. Unknown modes match none, so no template specifier fixes
    // where their LCN descriptors go.
    switch (mode) {
        case 1: return pds == 0x28;
        case 2:
        case 3: return pds == 0x29;
        case 5: return pds == 0x233A;
        case 6: return pds == 0x37;
        default: return false;
    }
}

unsigned long specifierForMode(uint16_t mode) {
    // Modes without a case, 2, 3 and 4 among them, get 0x29.
    switch (mode) {
        case 1: return 0x28;
        case 5: return 0x233A;
        case 6: return 0x37;
        default: return 0x29;
    }
}

bool isRoutedLinkageType(unsigned char type) {
    // Linkage descriptors of other types are not copied into the network loop.
    switch (type) {
        case 1: case 2: case 3: case 5: case 6: case 9: case 11: return true;
        default: return false;
    }
}

// Template descriptors of a transport stream that the headend makes itself
// or that describe the input's own delivery.
bool skippedFromTemplateTS(unsigned char tag) {
    switch (tag) {
        case 0x41: case 0x42: case 0x43: case 0x44: case 0x5A:
        case 0x62: case 0x6D: case 0x79: case 0x83: return true;
        default: return false;
    }
}

// The descriptor's length must already be final: the entry's loop length grows by it plus the tag
// and length bytes.
void addToTS(NITTS& ts, std::shared_ptr<Descriptor> d) {
    ts.transport_descriptors_length = static_cast<unsigned short>(ts.transport_descriptors_length + d->length + 2);
    ts.transport_descriptors.push_back(std::move(d));
}

using LcnDescriptors = std::vector<std::shared_ptr<DescriptorLCN>>;

// One walk over an output's services for both of its service loops.  With
// list, the service_list_descriptors go straight into it (a list longer than
// one descriptor's payload goes on in further ones); with lcns, the LCN
// descriptors of the mode are appended there, for the caller to place after
// the template's descriptors (entries that do not fit one descriptor go on
// in further ones, numbers the mode cannot carry are left out).
void describeServices(const datos_salidas& out, NITTS* list, uint16_t mode, LcnDescriptors* lcns) {
    // No services means no service list and no LCN descriptor for this output.
    if (out.servicios.empty()) return;
    // Each descriptor's entries are reserved for what is left of the
    // services, up to what one descriptor takes.
    size_t left = out.servicios.size();
    auto newList = [&left] {
        auto d = std::make_shared<DescriptorServiceList>();
        // For example, with 10 services left this reserves 10 entries, even when one descriptor
        // could take more.
        d->services.reserve(std::min(left, d->room()));
        return d;
    };
    auto newLcn = [&left, mode] {
        auto d = std::make_shared<DescriptorLCN>(mode);
        d->services.reserve(std::min(left, d->room()));
        return d;
    };
    std::shared_ptr<DescriptorServiceList> sl;
    if (list != nullptr) sl = newList();
    std::shared_ptr<DescriptorLCN> lcn;
    if (lcns != nullptr) lcn = newLcn();
    for (const auto& entry : out.servicios) {
        const datos_servicios& s = entry.second;
        if (sl) {
            const auto type = static_cast<unsigned char>(s.service_type & 0xFF);
            // addNewService refuses when the descriptor is full. That descriptor is then finished
            // and added to the entry, and the service starts a fresh one.
            if (!sl->addNewService(s.SID, type)) {
                sl->generateDataVector();
                addToTS(*list, std::move(sl));
                sl = newList();
                sl->addNewService(s.SID, type);
            }
        }
        if (lcn) {
            // Room is checked before the add, so a full LCN descriptor is handed to the caller and
            // a new one takes the service.
            if (!lcn->hasRoom()) {
                lcns->push_back(std::move(lcn));
                lcn = newLcn();
            }
            lcn->addNewService(s.SID, 1, s.LCN);
        }
        // left counts the services not yet walked and sizes the reserve of the next descriptors.
        --left;
    }
    // The open list descriptor holds at least one service here, since servicios was not empty.
    if (sl) {
        sl->generateDataVector();
        addToTS(*list, std::move(sl));
    }
    // An LCN descriptor with no entries is not handed back.
    if (lcn && !lcn->services.empty()) lcns->push_back(std::move(lcn));
}

// The LCN descriptors into the entry: first of all in mode 4, at position
// (behind the template's private data specifier of the mode) when there is
// one, otherwise last behind a private data specifier of their own.
void placeLcnDescriptors(LcnDescriptors& lcns, uint16_t mode, uint16_t position, NITTS& ts) {
    if (lcns.empty()) return;
    // Bytes and loop length are made before placement, so each inserted descriptor is complete.
    for (auto& l : lcns) {
        l->generateDataVector();
        ts.transport_descriptors_length = static_cast<unsigned short>(ts.transport_descriptors_length + l->length + 2);
    }
    auto& list = ts.transport_descriptors;
    if (mode == 4) {
        // Mode 4 puts them ahead of every other descriptor, the delivery descriptor included.
        list.insert(list.begin(), std::make_move_iterator(lcns.begin()), std::make_move_iterator(lcns.end()));
    } else if (position != 0) {
        // position is one past the template's specifier; the clamp makes an index beyond the list
        // append instead.
        const size_t at = std::min<size_t>(position, list.size());
        list.insert(list.begin() + static_cast<long>(at), std::make_move_iterator(lcns.begin()),
                    std::make_move_iterator(lcns.end()));
    } else {
        // Without a template specifier of the mode, a specifier of their own goes in first, and
        // the LCN descriptors follow it at the end.
        auto pds = std::make_shared<DescriptorPrivateDataSpecifier>(specifierForMode(mode));
        pds->generateDataVector();
        addToTS(ts, std::move(pds));
        for (auto& l : lcns) {
            l->printDescriptor();
            list.push_back(std::move(l));
        }
    }
    // The moved-from pointers are cleared, so the vector is empty for the next output.
    lcns.clear();
}

}  // namespace

// ------------------------------------------------------------- LCN records

LCNMem::LCNMem(uint16_t tsid, uint16_t onid, uint16_t sid, uint16_t lcn)
    : TSID(tsid), ONID(onid), SID(sid), LCN(lcn) {}

// count is the number of records with that LCN, and the one returned is the last of them; a count
// of 0 means a null result. Null entries are skipped.
std::shared_ptr<LCNMem> LCNMemVector::buscaPorLCN(uint16_t LCN, uint16_t& count) const {
    std::shared_ptr<LCNMem> found;
    count = 0;
    for (const auto& m : *this) {
        if (m && m->LCN == LCN) {
            ++count;
            found = m;
        }
    }
    return found;
}

// The first record matching both values, or null.
std::shared_ptr<LCNMem> LCNMemVector::buscaPorLCNySID(uint16_t LCN, uint16_t SID) const {
    for (const auto& m : *this)
        if (m && m->LCN == LCN && m->SID == SID) return m;
    return nullptr;
}

std::shared_ptr<LCNMem> LCNMemVector::buscaPorTSIDONIDSID(uint16_t TSID, uint16_t ONID, uint16_t SID) const {
    for (const auto& m : *this)
        if (m && m->TSID == TSID && m->ONID == ONID && m->SID == SID) return m;
    return nullptr;
}

// --------------------------------------------------------------- templates

NITPatron::~NITPatron() = default;

void NITPatron::addNITPatron(const std::vector<char>& raw) {
    auto candidate = std::make_unique<tNIT>();
    // The raw bytes are parsed into a fresh tNIT; if the parser refuses every section, it stays
    // empty.
    candidate->procesarNIT(raw);
    if (candidate->sections.empty()) {
        logSys(LOG_WARNING, "NIT patron sin secciones validas: descartada");
        return;
    }
    // A candidate that compareNIT finds equal to a held template is dropped.
    if (NIT_patron_exist(candidate)) return;
    push_back(std::move(candidate));
    VORNAL_LOG(LOG_DEBUG, "numero de NIT patrones %i . NIT añadida", static_cast<int>(size()));
}

int NITPatron::NIT_patron_exist(const std::unique_ptr<tNIT>& candidate) const {
    if (!candidate) return 0;
    // Returns the first nonzero compareNIT. A 1 means a held template has the same first-section
    // id, version and last section number, and the same byte size.
    for (const auto& t : *this) {
        const int r = candidate->compareNIT(t);
        if (r != 0) return r;
    }
    return 0;
}

// -------------------------------------------------------------------- tNIT

tNIT::tNIT() = default;

tNIT::tNIT(std::string country, uint16_t nid, std::string name, uint16_t autoList, uint16_t lcnMode,
           uint8_t tid)
    : country_code(std::move(country)),
      table_id(tid),
      network_id(nid),
      network_name(std::move(name)),
      auto_service_list(autoList),
      lcn_mode(lcnMode) {}

tNIT::~tNIT() = default;

void tNIT::generarNIT() {
    // Each step works on the current section the previous one left. cerrar_ultima_seccion must run
    // before the file is written from the laid-out bytes.
    generar_cabecera_primera_section();
    generar_network_name_descriptor();
    if (!patrones.empty()) generar_network_descriptors();
    generar_TS_loop();
    cerrar_ultima_seccion();
    generar_archivo_NIT();
}

void tNIT::generar_cabecera_primera_section() {
    VORNAL_LOG(LOG_INFO, "Generate NIT first section header. Network id: %d =  and version = %d", network_id,
           version_number);
    // data_size and the cache record restart, so no bytes of an earlier build can be served for
    // this one.
    data_size = 0;
    built_from_.clear();
    current_section = std::make_unique<SISectionNIT>(table_id);
    current_section->section_syntax_indicator = 1;
    current_section->length = kNitEmptyLength;
    current_section->network_id = network_id;
    current_section->version_number = version_number;
    current_section->current_next_indicator = 1;
    current_section->section_number = 0;
    current_section->network_descriptors_length = 0;
    current_section->transport_stream_loop_length = 0;
}

void tNIT::generar_cabecera_section() {
    VORNAL_LOG(LOG_INFO, "Generate NIT section header");
    auto next = std::make_unique<SISectionNIT>(table_id);
    // With no closed section, the header fields stay as the constructor made them.
    if (!sections.empty()) {
        const SISectionNIT& last = *sections.back();
        next->section_syntax_indicator = last.section_syntax_indicator;
        next->network_id = last.network_id;
        next->version_number = last.version_number;
        next->current_next_indicator = last.current_next_indicator;
        next->section_number = static_cast<unsigned char>(last.section_number + 1);
    }
    next->length = kNitEmptyLength;
    next->network_descriptors_length = 0;
    next->transport_stream_loop_length = 0;
    current_section = std::move(next);
}

std::shared_ptr<Descriptor> tNIT::templateNetworkName() const {
    // Only a network without its own id borrows a name; the first tag 0x40 met in the templates'
    // network loops wins.
    if (network_id != 0) return nullptr;
    for (const auto& t : patrones)
        for (const auto& s : t->sections)
            for (const auto& d : s->network_descriptors)
                if (d && d->tag == 0x40) return d;
    return nullptr;
}

void tNIT::generar_network_name_descriptor() {
    // A network without its own id takes the name of its template, so the
    // table carries a single network_name_descriptor.
    std::shared_ptr<Descriptor> d = templateNetworkName();
    if (!d) {
        auto own = std::make_shared<DescriptorNetworkName>(network_name);
        own->generateDataVector();
        d = own;
    }
    VORNAL_LOG(LOG_INFO, "Generate network descriptor with network name %s",
           std::string(d->data.begin(), d->data.end()).c_str());
    // The descriptor object is shared into the section, not copied.
    current_section->network_descriptors.push_back(d);
    current_section->network_descriptors_length =
        static_cast<unsigned short>(current_section->network_descriptors_length + d->length + 2);
}

void tNIT::makeRoom(unsigned n) {
    const unsigned used = current_section->network_descriptors_length + current_section->transport_stream_loop_length;
    const unsigned room = current_section->espacio_libre_seccion;
    // A section holding nothing is never closed, so an item too large for a fresh section stays in
    // it and the caller must check. used > room is tested first so that room - used cannot wrap.
    // With room 1000, used 990 and n 20, the section is closed.
    if (used > 0 && (used > room || room - used < n)) cerrar_seccion(false);
}

void tNIT::generar_network_descriptors() {
    VORNAL_LOG(LOG_INFO, "Generate network descriptor with network id %ud", network_id);
    for (const auto& t : patrones) {
        for (const auto& s : t->sections) {
            for (const auto& d : s->network_descriptors) {
                if (!d) continue;
                // Besides the name, tags 0x42 and 0x6C are not copied either.
                switch (d->tag) {
                    case 0x40:  // the table has its name descriptor already
                    case 0x42:
                    case 0x6C:
                        continue;
                    case 0x4A: {
                        auto link = std::dynamic_pointer_cast<DescriptorLinkage>(d);
                        // Only a parsed linkage of a routed type goes on. One kept as received is
                        // left out, since rewriting its fields would not change its bytes.
                        if (!link || link->keepsReceivedPayload() || !isRoutedLinkageType(link->linkage_type))
                            continue;
                        bool routed = false;
                        for (const auto& out : salidas) {
                            for (const auto& svc : out.second.servicios) {
                                const datos_servicios& v = svc.second;
                                // A service whose input TSID, ONID and OSID equal the link's
                                // target redirects the link to that output's TSID and ONID and the
                                // service's SID. The template's own descriptor is changed in
                                // place, so the template carries the output ids afterwards.
                                if (v.TSID == link->transport_stream_id && v.ONID == link->original_network_id &&
                                    v.OSID == link->service_id) {
                                    link->transport_stream_id = out.second.TSID;
                                    link->original_network_id = out.second.ONID;
                                    link->service_id = v.SID;
                                    link->generateDataVector();
                                    routed = true;
                                    break;
                                }
                            }
                            if (routed) break;
                        }
                        // A linkage whose target is not among the outputs is left out.
                        if (!routed) continue;
                        break;
                    }
                    default:
                        break;
                }
                const unsigned n = d->length + 2u;
                // Closes the current section first if the descriptor would not fit in it.
                makeRoom(n);
                current_section->network_descriptors.push_back(d);
                current_section->network_descriptors_length =
                    static_cast<unsigned short>(current_section->network_descriptors_length + n);
            }
        }
    }
}

void tNIT::generar_TS_loop() {
    VORNAL_LOG(LOG_INFO, "Generate TS Loop");
    LcnDescriptors lcns;  // one output's at a time
    // left counts the outputs after this one and sizes the section's transport stream list.
    size_t left = salidas.size();
    for (auto& entry : salidas) {
        --left;
        const datos_salidas& out = entry.second;
        VORNAL_LOG(LOG_DEBUG, "Generate TS Loop. TSID %hi y ONID %hi", static_cast<short>(out.TSID),
               static_cast<short>(out.ONID));
        VORNAL_LOG(LOG_DEBUG, "Tipo Salida %u", out.ModoSalidaRF);
        auto e = std::make_unique<NITTS>(out.TSID, out.ONID);
        e->transport_descriptors.reserve(4);  // delivery, service list, specifier, LCN
        // ModoSalidaRF 1 adds a cable delivery descriptor and 0 a terrestrial one; any other value
        // adds none.
        if (out.ModoSalidaRF == 1)
            generate_cable_delivery_system_descriptor(out, e);
        else if (out.ModoSalidaRF == 0)
            generate_terrestrial_delivery_system_descriptor(out, e);
        const bool withList = auto_service_list == 1;
        if (withList) VORNAL_LOG(LOG_INFO, "Generate service list descriptor");
        if (lcn_mode != 0) {
            VORNAL_LOG(LOG_INFO, "Generate lcn descriptor");
            VORNAL_LOG(LOG_DEBUG, "serviciosSalidaSize %i", static_cast<int>(out.servicios.size()));
        }
        // Service list descriptors go straight into the entry, while LCN descriptors wait in lcns
        // so that template descriptors can come first.
        if (withList || lcn_mode != 0)
            describeServices(out, withList ? e.get() : nullptr, lcn_mode, lcn_mode != 0 ? &lcns : nullptr);

        uint16_t position = 0;
        for (const auto& t : patrones) {
            for (const auto& s : t->sections) {
                for (const auto& ts : s->transport_streams) {
                    VORNAL_LOG(LOG_DEBUG, "buscamos TSID %hu ONID %hu", ts->transport_stream_id,
                           ts->original_network_id);
                    const ts_onid key(ts->transport_stream_id, ts->original_network_id);
                    // A template stream is used only when its TSID and ONID pair is in
                    // input_ts_ids; each output takes the descriptors of every such stream.
                    if (std::find(input_ts_ids.begin(), input_ts_ids.end(), key) == input_ts_ids.end()) continue;
                    VORNAL_LOG(LOG_DEBUG, "SE COGEN DESCRIPTORES DEL TS: %hu %hu PARA LA NIT DE SALIDA",
                           ts->transport_stream_id, ts->original_network_id);
                    for (const auto& d : ts->transport_descriptors) {
                        if (!d) continue;
                        VORNAL_LOG(LOG_DEBUG, "DESCRIPTOR ID %i", d->tag);
                        if (skippedFromTemplateTS(d->tag)) continue;
                        if (d->tag == 0x5F) {
                            auto pds = std::dynamic_pointer_cast<DescriptorPrivateDataSpecifier>(d);
                            // position becomes the index just behind this specifier once it is
                            // added; with several such specifiers, the last one counts.
                            if (pds && specifierBelongsToMode(pds->private_data_specifier, lcn_mode))
                                position = static_cast<uint16_t>(e->transport_descriptors.size() + 1);
                        }
                        addToTS(*e, d);
                        VORNAL_LOG(LOG_DEBUG, "Insertamos descriptor con id %hhu y tamaño %hhu", d->tag, d->length);
                    }
                }
            }
        }
        if (lcn_mode != 0) placeLcnDescriptors(lcns, lcn_mode, position, *e);

        // The entry costs its descriptors plus 6 bytes for TSID, ONID and the descriptors length.
        const unsigned n = e->transport_descriptors_length + 6u;
        makeRoom(n);
        const unsigned used =
            current_section->network_descriptors_length + current_section->transport_stream_loop_length;
        // If the section still lacks room after makeRoom, it was empty, so the entry fits no
        // section and is dropped.
        if (used + n > current_section->espacio_libre_seccion) {
            logSys(LOG_ERR, "Transport stream %hu of %u bytes does not fit a NIT section: left out", out.TSID, n);
            continue;
        }
        current_section->transport_stream_loop_length =
            static_cast<unsigned short>(current_section->transport_stream_loop_length + n);
        auto& streams = current_section->transport_streams;
        // Room for the outputs still to come, up to the entries of 6 bytes
        // a section can hold.
        if (streams.capacity() == 0)
            streams.reserve(std::min<size_t>(left + 1, current_section->espacio_libre_seccion / 6u));
        streams.push_back(std::move(e));
    }
}

void tNIT::generate_cable_delivery_system_descriptor(const datos_salidas& out, std::unique_ptr<NITTS>& ts) {
    VORNAL_LOG(LOG_INFO, "Generate cable delivery descriptor");
    auto d = std::make_shared<DescriptorCableDeliverySystem>(
        out.Frecuencia, out.Symbol_Rate, static_cast<unsigned char>((out.Constelacion & 0xFF) + 1), 2, 15);
    d->generateDataVector();
    addToTS(*ts, std::move(d));
}

void tNIT::generate_terrestrial_delivery_system_descriptor(const datos_salidas& out,
                                                            std::unique_ptr<NITTS>& ts) {
    VORNAL_LOG(LOG_INFO, "Generate terrestrial delivery system descriptor");
    std::shared_ptr<DescriptorTerrestrialDeliverySystem> d;
    if (isFrenchTerritory(country_code)) {
        d = std::make_shared<DescriptorTerrestrialDeliverySystem>(0xFFFFFFFFUL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    } else {
        // Priority is set and the LP code rate is fixed at 7; the remaining flags are zero.
        d = std::make_shared<DescriptorTerrestrialDeliverySystem>(
            out.Frecuencia, static_cast<unsigned char>(out.Ancho_Banda & 0xFF), 1, 0, 0,
            static_cast<unsigned char>(out.Constelacion & 0xFF), 0, static_cast<unsigned char>(out.Code_Rate & 0xFF),
            7, static_cast<unsigned char>(out.Intervalo_Guarda & 0xFF),
            static_cast<unsigned char>(out.Modo_OFDM & 0xFF), 0);
    }
    d->generateDataVector();
    d->printDescriptor();
    addToTS(*ts, std::move(d));
}

void tNIT::generate_service_list_descriptor(uint16_t TSID, std::unique_ptr<NITTS>& ts) {
    VORNAL_LOG(LOG_INFO, "Generate service list descriptor");
    // The same walk as in the TS loop, here producing service lists only.
    describeServices(salidas[TSID], ts.get(), 0, nullptr);
}

void tNIT::generate_lcn_descriptor(uint16_t TSID, uint16_t mode, uint16_t position, std::unique_ptr<NITTS>& ts) {
    VORNAL_LOG(LOG_INFO, "Generate lcn descriptor");
    const datos_salidas& out = salidas[TSID];
    VORNAL_LOG(LOG_DEBUG, "serviciosSalidaSize %i", static_cast<int>(out.servicios.size()));
    LcnDescriptors lcns;
    // LCN descriptors for one output, placed the way generar_TS_loop places them.
    describeServices(out, nullptr, mode, &lcns);
    placeLcnDescriptors(lcns, mode, position, *ts);
}

void tNIT::cerrar_seccion(bool last) {
    VORNAL_LOG(LOG_DEBUG, "cerrar_seccion");
    // Both loop lengths join the fixed length only at close, because the loops grow while the
    // section is open.
    current_section->length = static_cast<unsigned short>(
        current_section->length + current_section->network_descriptors_length +
        current_section->transport_stream_loop_length);
    // data_size also counts the 3 bytes ahead of section_length's span.
    data_size += current_section->length + 3u;
    sections.push_back(std::move(current_section));
    if (!last) generar_cabecera_section();
}

void tNIT::cerrar_ultima_seccion() {
    VORNAL_LOG(LOG_DEBUG, "cerrar_ultima_seccion");
    // Read before cerrar_seccion moves the current section away.
    const unsigned char n = current_section->section_number;
    cerrar_seccion(true);
    // Every descriptor's bytes were made as it went in: the sections are laid
    // out as they are, once, and each CRC computed over its section's bytes
    // and written in place.
    built_.clear();
    built_.reserve(data_size);
    built_from_.clear();
    for (auto& s : sections) {
        s->last_section_number = n;
        const size_t at = built_.size();
        s->copy_built_section_to_buffer(built_, false);
        const size_t end = built_.size();
        // A section under 4 bytes gets no CRC.
        if (end - at >= 4) {
            // The CRC covers every byte of the section except its last 4 and is written there,
            // most significant first. CRC_32 keeps it for the cache check.
            const unsigned long crc = mpeg_crc(0xFFFFFFFFUL, built_.data() + at, end - at - 4);
            s->CRC_32 = crc;
            for (size_t i = 0; i < 4; ++i) built_[end - 4 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
        }
        // The pointer and CRC record which section produced these bytes.
        built_from_.push_back(BuiltSection{s.get(), s->CRC_32});
    }
}

bool tNIT::builtBytesCurrent() const {
    // Cached bytes count only for the same section objects, in the same order and with the same
    // CRCs. A parse or a new first section clears the record.
    if (built_from_.size() != sections.size()) return false;
    for (size_t i = 0; i < sections.size(); ++i)
        if (built_from_[i].section != sections[i].get() || built_from_[i].crc != sections[i]->CRC_32) return false;
    return true;
}

void tNIT::generarNITBufferChar(std::vector<char>& out, bool sin_version) {
    VORNAL_LOG(LOG_DEBUG, "data_size: %d", static_cast<int>(data_size));
    // Output without a version always goes through the sections.
    if (!sin_version && builtBytesCurrent()) {
        out.insert(out.end(), built_.begin(), built_.end());
    } else {
        out.reserve(out.size() + data_size);
        // The descriptors' bytes are those the CRCs were computed over (a
        // parsed table has them as received).
        for (auto& s : sections) s->copy_built_section_to_buffer(out, sin_version);
    }
    VORNAL_LOG(LOG_DEBUG, "Bytes copiados a buffer ANTES: %d", static_cast<int>(out.size()));
}

void tNIT::generar_archivo_NIT() {
    VORNAL_LOG(LOG_INFO, "Generate NIT file");
    std::vector<char> buffer;
    generarNITBufferChar(buffer, false);
    createDirectory(PATH_SI_TABLE_FILES, 0755);
    // Written to the auxiliary name, not to the adopted file that the version helpers read.
    const std::string path = PATH_SI_TABLE_FILES + SI_NIT_TABLE_AUX;
    if (!write_char_vector_to_file(buffer, path, false))
        logSys(LOG_ERR, "No se pudo escribir el archivo NIT %s", path.c_str());
    VORNAL_LOG(LOG_INFO, "Generating NIT FILE with size %i", static_cast<int>(data_size));
}

int tNIT::isSameTable() {
    std::vector<char> previous;
    // A file under 16 bytes counts as absent.
    if (!read_char_vector_from_file(adoptedNitPath(), previous) || previous.size() < 16) return 0;
    // Byte 7 of the file is its first section's last_section_number; a different section count
    // means a different table.
    const int s = static_cast<unsigned char>(previous[7]);
    VORNAL_LOG(LOG_DEBUG, "getMaxSectionNumber %i, numSeccionMayorAnterior %i", getMaxSectionNumber(), s);
    if (getMaxSectionNumber() != s) return 0;

    std::vector<char> current;
    generarNITBufferChar(current, true);
    VORNAL_LOG(LOG_DEBUG, "NIT_actual.size() %i, NIT_anterior.size() %i", static_cast<int>(current.size()),
           static_cast<int>(previous.size()));
    if (current.size() != previous.size()) return 0;

    size_t off = 0;
    for (int i = 0; i <= s; ++i) {
        if (off + 3 > previous.size()) return 0;
        // sl is section_length, so a section spans 3 + sl bytes.
        const size_t sl = get12(previous, off + 1);
        if (sl < 5 || off + 3 + sl > previous.size()) return 0;
        // Masking with 0xC1 clears the version bits of byte 5 and keeps its other bits.
        previous[off + 5] = static_cast<char>(previous[off + 5] & 0xC1);
        // The section's last 4 bytes, its CRC, are zeroed; with sl 240 those are off+239 to
        // off+242.
        for (size_t k = off + sl - 1; k <= off + sl + 2; ++k) previous[k] = 0;
        off += 3 + sl;
    }
    // The file, with these bytes cleared, is compared with the buffer generarNITBufferChar
    // produced with sin_version set.
    return previous == current ? 1 : 0;
}

int tNIT::getNextNITVersion() {
    std::vector<char> adopted;
    if (!read_char_vector_from_file(adoptedNitPath(), adopted) || adopted.size() < 16) return 0;
    // The version is bits 5-1 of byte 5: byte 0xC5 gives 2, so 3 is returned, and 31 wraps to 0. A
    // missing or short file gives 0.
    const int v = (static_cast<unsigned char>(adopted[5]) >> 1) & 0x1F;
    return v == 31 ? 0 : v + 1;
}

int tNIT::leer_archivo_NIT_a_buffer(uint16_t nid, std::vector<char>& out, int mode) {
    VORNAL_LOG(LOG_DEBUG, "leer_archivo_NIT_a_buffer: NID %i", nid);
    // Mode 1 reads the per-network file named with nid; any other mode reads the adopted file.
    const std::string path = mode == 1 ? PATH_NIT_FILES + SI_NIT_TABLE + std::to_string(nid) : adoptedNitPath();
    if (!read_char_vector_from_file(path, out)) {
        logSys(LOG_WARNING, "Imposible leer el archivo NIT o archivo NIT no existente. %s", path.c_str());
        return 0;
    }
    VORNAL_LOG(LOG_DEBUG, "leer_archivo_NIT_a_buffer: tamano_archivo %i", static_cast<int>(out.size()));
    // A read of under 16 bytes still fills out, but 0 is returned.
    return out.size() >= 16 ? 1 : 0;
}

void tNIT::procesarNIT(const char* raw, uint16_t size) {
    // A null raw is parsed as an empty buffer.
    procesarNIT(raw ? std::vector<char>(raw, raw + size) : std::vector<char>());
}

void tNIT::procesarNIT(const std::vector<char>& raw) {
    built_from_.clear();
    // data_size is the raw byte count, which compareNIT compares. Parsed sections are appended to
    // any already held.
    data_size = static_cast<uint32_t>(raw.size());
    si::forEachSection(raw, kNitEmptyLength, "procesarNIT", "NIT", [&](unsigned number, size_t p, size_t sl, size_t end) {
        const size_t loopsEnd = end - 4;  // the CRC closes the section
        auto s = std::make_unique<SISectionNIT>();
        s->table_id = static_cast<unsigned char>(get8(raw, p));
        s->section_syntax_indicator = static_cast<unsigned char>(get8(raw, p + 1) >> 7);
        s->length = static_cast<unsigned short>(sl);
        s->network_id = static_cast<unsigned short>(get16(raw, p + 3));
        s->version_number = static_cast<unsigned char>((get8(raw, p + 5) >> 1) & 0x1F);
        s->current_next_indicator = static_cast<unsigned char>(get8(raw, p + 5) & 1);
        s->section_number = static_cast<unsigned char>(get8(raw, p + 6));
        s->last_section_number = static_cast<unsigned char>(get8(raw, p + 7));
        s->network_descriptors_length = static_cast<unsigned short>(get12(raw, p + 8));
        size_t q = p + 10;

        // The network loop must leave room for the 2-byte transport_stream_loop_length before the
        // CRC. A network_descriptors_length of 12 puts that length at p+22 and the entries from
        // p+24.
        bool ok = q + s->network_descriptors_length + 2 <= loopsEnd &&
                  si::parseDescriptorLoop(raw, q, q + s->network_descriptors_length, s->network_descriptors);
        if (ok) {
            q += s->network_descriptors_length;
            s->transport_stream_loop_length = static_cast<unsigned short>(get12(raw, q));
            q += 2;
            const size_t tsEnd = q + s->transport_stream_loop_length;
            // The transport stream loop must end exactly where the CRC begins.
            ok = tsEnd == loopsEnd;
            while (ok && q < tsEnd) {
                // Each entry needs its 6-byte head inside the loop, and its descriptors must end
                // inside it too.
                if (q + 6 > tsEnd) {
                    ok = false;
                    break;
                }
                auto ts = std::make_unique<NITTS>(static_cast<unsigned short>(get16(raw, q)),
                                                  static_cast<unsigned short>(get16(raw, q + 2)));
                ts->transport_descriptors_length = static_cast<unsigned short>(get12(raw, q + 4));
                const size_t dEnd = q + 6 + ts->transport_descriptors_length;
                ok = dEnd <= tsEnd && si::parseDescriptorLoop(raw, q + 6, dEnd, ts->transport_descriptors);
                if (!ok) break;
                s->transport_streams.push_back(std::move(ts));
                q = dEnd;
            }
        }
        // Any mismatch refuses the whole section, and forEachSection gets false.
        if (!ok) {
            logSys(LOG_WARNING, "procesarNIT: section %u has loop lengths that do not match its length: refused",
                   number);
            return false;
        }
        sections.push_back(std::move(s));
        return true;
    });
}

void tNIT::addNITPatron(const std::vector<char>& raw) { patrones.addNITPatron(raw); }

int tNIT::compareNIT(const std::unique_ptr<tNIT>& other) const {
    // Also 0 when either table has no sections.
    if (!other || sections.empty() || other->sections.empty()) return 0;
    const SISectionNIT& a = *sections.front();
    const SISectionNIT& b = *other->sections.front();
    return a.network_id == b.network_id && a.version_number == b.version_number &&
                   a.last_section_number == b.last_section_number && data_size == other->data_size
               ? 1
               : 0;
}

// Fills the outputs from the first entry with that TSID and ONID that holds a satellite delivery
// descriptor, and returns 1. Otherwise it returns 0 and leaves them unchanged.
int tNIT::getTSinfo(uint16_t tsid, uint16_t onid, unsigned long& frequency, unsigned long& symbol_rate,
                    uint16_t& polarization, uint16_t& orbital_position, uint8_t& west_east_flag) {
    VORNAL_LOG(LOG_DEBUG, "Buscamos los datos de frecuencia y symbol_rate para TSID %i y ONID %i", tsid, onid);
    for (auto& s : sections) {
        for (auto& ts : s->transport_streams) {
            if (ts->transport_stream_id != tsid || ts->original_network_id != onid) continue;
            auto& list = ts->transport_descriptors;
            auto it = list.find_descriptor(list.begin(), list.end(), 0x43);
            if (it == list.end()) continue;
            auto sat = std::dynamic_pointer_cast<DescriptorSatelliteDeliverySystem>(*it);
            if (!sat) continue;
            frequency = sat->frequency;
            symbol_rate = sat->symbol_rate;
            polarization = sat->polarization;
            orbital_position = sat->orbital_position;
            west_east_flag = sat->west_east_flag;
            return 1;
        }
    }
    return 0;
}

int tNIT::getMaxSectionNumber() const {
    // -1 when there are no sections.
    return sections.empty() ? -1 : sections.front()->last_section_number;
}

// 0xFFFF when there are no sections, outside the 5-bit version range.
int tNIT::getNITVersion() const { return sections.empty() ? 0xFFFF : sections.front()->version_number; }

}  // namespace vornal
