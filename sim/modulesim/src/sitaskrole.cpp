// The PSI/SI input task's role of the simulated module.
#include "sitaskrole.h"

#include <ctime>

#include <headendcommon/si_nit.h>
#include <headendcommon/si_sdt.h>

namespace modulesim {

namespace {

// Builds one service record whose original service id and logical channel number both equal the
// service id, with service type 0x01 and the given name forced.
vornal::datos_servicios service(uint16_t sid, uint16_t tsid, uint16_t onid, const std::string& name) {
    vornal::datos_servicios s;
    s.SID = sid;
    s.OSID = sid;
    s.TSID = tsid;
    s.ONID = onid;
    s.LCN = sid;
    s.service_type = 0x01;
    s.Nombre = name;
    s.forzarNombre = 1;
    s.Proveedor = "Simulated provider";
    return s;
}

// Turns each section of a built table into one string, keeping the table's section order.
template <class Table>
std::vector<std::string> sectionsOf(Table& table) {
    std::vector<std::string> out;
    for (auto& s : table.sections) {
        std::vector<char> one;
        s->copy_section_to_buffer(one, false);
        out.emplace_back(one.begin(), one.end());
    }
    return out;
}

// Output o gets TSID o, frequency 306000 + 8000·o (output 3: 330000) and thirty services with ids
// o·100 to o·100+29, all on original network 0x22D4.
RoleTable nit(uint8_t tid, uint16_t nid, uint8_t version, unsigned outputs) {
    vornal::tNIT t("ESP", nid, "Simulated network", 1, 0, tid);
    t.version_number = version;
    // Outputs of 30 services each: 12 of them fill two sections.
    for (uint16_t o = 1; o <= outputs; ++o) {
        vornal::datos_salidas out;
        out.ModoSalidaRF = 1;
        out.TSID = o;
        out.ONID = 0x22D4;
        out.Frecuencia = 306000 + 8000u * o;
        out.Constelacion = 2;
        out.Symbol_Rate = 6900;
        for (uint16_t s = 0; s < 30; ++s) {
            const uint16_t sid = static_cast<uint16_t>(o * 100 + s);
            out.servicios[sid] = service(sid, o, 0x22D4, "S");
        }
        t.salidas[o] = out;
    }
    // The builder's steps without its file.
    t.generar_cabecera_primera_section();
    t.generar_network_name_descriptor();
    t.generar_TS_loop();
    t.cerrar_ultima_seccion();
    RoleTable r;
    r.tid = static_cast<int8_t>(tid);
    r.id = nid;
    r.version = static_cast<int8_t>(version);
    r.sections = sectionsOf(t);
    return r;
}

// Two services with ids logicalId·10+1 and logicalId·10+2 (logical id 3: services 31 and 32), each
// named "Service " plus its id.
RoleTable sdt(uint8_t tid, uint16_t tsid, uint16_t onid, uint8_t version, int logicalId) {
    vornal::tSDT t(tid, tsid, onid, version, 0);
    for (uint16_t n = 1; n <= 2; ++n) {
        const uint16_t sid = static_cast<uint16_t>(logicalId * 10 + n);
        t.servicios[sid] = service(sid, tsid, onid, "Service " + std::to_string(sid));
    }
    t.generarSDT();
    RoleTable r;
    r.tid = static_cast<int8_t>(tid);
    r.id = tsid;
    r.onid = onid;
    r.version = static_cast<int8_t>(version);
    r.sections = sectionsOf(t);
    return r;
}

}  // namespace

// Only the SDTs depend on logicalId. The actual SDT uses it as its transport stream id. The
// function-local static NITs are built once, at the first call, and copied into every result.
RoleTables makeRoleTables(int logicalId) {
    // The networks are the same on every input: built once.
    static const std::vector<RoleTable> nits = {nit(0x40, 0x3001, 4, 12), nit(0x41, 0x3100, 2, 1)};
    RoleTables t;
    t.nits = nits;
    t.sdts.push_back(sdt(0x42, static_cast<uint16_t>(logicalId), 0x22D4, 8, logicalId));
    t.sdts.push_back(sdt(0x46, 0x0200, 0x22D5, 3, logicalId));
    return t;
}

SitaskRole::SitaskRole(unsigned index, inType type, int logicalId)
    : sitaskControlServer(index, type), logicalId_(logicalId) {}

// call_once builds the tables at most once, even when several calls arrive at the same time; every
// later call returns the same stored object.
const RoleTables& SitaskRole::tables() {
    std::call_once(made_, [this] { tables_ = makeRoleTables(logicalId_); });
    return tables_;
}

// Appends one entry per NIT without clearing out; ids go into signed 16-bit fields, so network
// 0x3001 is sent as 12289.
void SitaskRole::getDvbNetworks(std::vector<vornal::thrift::sitask::dvbNetwork>& out) {
    for (const auto& t : tables().nits) {
        vornal::thrift::sitask::dvbNetwork n;
        n.tid = t.tid;
        n.networkID = static_cast<int16_t>(t.id);
        n.NITversion = t.version;
        out.push_back(n);
    }
}

void SitaskRole::getDvbMuxes(std::vector<vornal::thrift::sitask::dvbMux>& out) {
    for (const auto& t : tables().sdts) {
        vornal::thrift::sitask::dvbMux m;
        m.tid = t.tid;
        m.transporID = static_cast<int16_t>(t.id);
        m.originalNetworkID = static_cast<int16_t>(t.onid);
        m.SDTversion = t.version;
        out.push_back(m);
    }
}

// Only an exact match on table id, transport stream id and original network id replaces out; with
// no match out stays as the caller passed it.
void SitaskRole::getbSDT(std::vector<std::string>& out, const int8_t tid, const int16_t tsid, const int16_t onid) {
    for (const auto& t : tables().sdts)
        if (t.tid == tid && t.id == static_cast<uint16_t>(tsid) && t.onid == static_cast<uint16_t>(onid)) {
            out = t.sections;
            return;
        }
}

// Same rule for NITs, matched on table id and network id.
void SitaskRole::getbNIT(std::vector<std::string>& out, const int8_t tid, const int16_t nid) {
    for (const auto& t : tables().nits)
        if (t.tid == tid && t.id == static_cast<uint16_t>(nid)) {
            out = t.sections;
            return;
        }
}

// The host clock in seconds; withdrawTime(true) makes it answer 0 until withdrawTime(false).
int64_t SitaskRole::getMuxTime() {
    if (withdrawn_) return 0;
    return static_cast<int64_t>(std::time(nullptr));
}

}  // namespace modulesim
