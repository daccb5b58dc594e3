// The real PSI/SI task of RF input 1 fed with the headend library's tables: the stream, the task and its peer.
#include "fed_task.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <headendcommon/si_nit.h>
#include <headendcommon/si_sdt.h>
#include <testsupport/testsupport.h>

#include "sitask_test_support.h"

namespace esclavo_test {

namespace {

using vornal::test::runCommand;
using vornal::test::shellQuote;

vornal::datos_servicios service(uint16_t sid, uint16_t tsid, uint16_t onid, const std::string& name)
{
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

template <class Table>
std::vector<std::string> sectionsOf(Table& table)
{
    std::vector<std::string> out;
    for (auto& s : table.sections) {
        std::vector<char> one;
        s->copy_section_to_buffer(one, false);
        out.emplace_back(one.begin(), one.end());
    }
    return out;
}

// A network of outputs with 30 services each: 12 of them fill two sections.
std::vector<std::string> nit(uint8_t tid, uint16_t nid, uint8_t version, unsigned outputs)
{
    vornal::tNIT t("ESP", nid, "Simulated network", 1, 0, tid);
    t.version_number = version;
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
    return sectionsOf(t);
}

std::vector<std::string> sdt(uint8_t tid, uint16_t tsid, uint16_t onid, uint8_t version)
{
    vornal::tSDT t(tid, tsid, onid, version, 0);
    for (uint16_t n = 11; n <= 12; ++n)
        t.servicios[n] = service(n, tsid, onid, "Service " + std::to_string(n));
    t.generarSDT();
    return sectionsOf(t);
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The sections on a PID, each starting a packet and running on over as many as it needs, padded with 0xFF.
void appendSections(std::vector<uint8_t>& ts, uint16_t pid, const std::vector<std::string>& sections)
{
    unsigned cc = 0;
    for (const std::string& section : sections) {
        const std::string payload = std::string(1, '\0') + section;
        for (size_t at = 0; at < payload.size(); at += 184) {
            uint8_t packet[188];
            std::fill(packet, packet + 188, 0xFF);
            packet[0] = 0x47;
            packet[1] = static_cast<uint8_t>((at == 0 ? 0x40 : 0) | (pid >> 8));
            packet[2] = static_cast<uint8_t>(pid);
            packet[3] = static_cast<uint8_t>(0x10 | (cc++ & 15));
            const std::string part = payload.substr(at, 184);
            std::copy(part.begin(), part.end(), packet + 4);
            ts.insert(ts.end(), packet, packet + 188);
        }
    }
}

}  // namespace

std::string moduleWithoutTask(int rfInputs, int ipInputs)
{
    return "{\"rfInputs\": " + std::to_string(rfInputs) + ", \"ipInputs\": " + std::to_string(ipInputs) +
           ", \"cams\": 0, \"ftaChains\": 0, \"rfOutputs\": 0, \"mptsOutputs\": 0, \"sptsOutputs\": 0, "
           "\"sitask\": false}";
}

FedTask::FedTask(const ModuleRoot& module, int64_t time) : module_(module)
{
    const vornal::test::ScratchRoot& root = module.root();
    root.write("/usr/bin/zvknet-backplane-subnet", "#!/bin/sh\necho '127.0.0.1 127.0.0.1'\n");
    ::chmod(root.file("/usr/bin/zvknet-backplane-subnet").c_str(), 0755);
    task_.reset(new Process({sitest::program("SITASK"), "-s", "1"}, root.file("/tmp/sitask.out"),
                            root.file("/tmp/sitask.err")));
    if (!waitFor([] { return portOpen(9200); }) || ask(R"([["sitaskRestart", 1]])").empty())
        return;

    std::vector<uint8_t> stream;
    appendSections(stream, 0x0010, joined(nit(0x40, 0x3001, 4, 12), nit(0x41, 0x3100, 2, 1)));
    appendSections(stream, 0x0011, joined(sdt(0x42, 0x0001, 0x22D4, 8), sdt(0x46, 0x0200, 0x22D5, 3)));
    appendSections(stream, 0x0014, {sitest::timeSection(0x70, time)});
    const std::string file = root.file("/tmp/si.ts");
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    }
    // Played over and over, so that no table times out while a test reads it.
    feeder_.reset(new Process({sitest::program("FPGASIM"), "-r", "200000", "-n", "0", "rf:1=" + file},
                              root.file("/tmp/fpgasim.out"), root.file("/tmp/fpgasim.err")));
    // Complete once both lists are whole and the time is kept.
    ready_ = waitFor([this] {
        const std::string a = ask(R"([["getDvbNetworks"], ["getDvbMuxes"], ["getMuxTime"]])");
        last_ = a;
        return a.find("[[64, 12289, 4], [65, 12544, 2]]") != std::string::npos &&
               a.find("[[66, 1, 8916, 8], [70, 512, 8917, 3]]") != std::string::npos &&
               std::atoll(a.c_str() + a.rfind('\n', a.size() - 2) + 1) > 0;
    });
}

FedTask::~FedTask()
{
    if (feeder_)
        feeder_->terminate();
    if (task_)
        task_->terminate();
}

std::string FedTask::ask(const std::string& calls) const
{
    const std::string in = module_.file("/tmp/ask.json");
    std::ofstream(in) << calls;
    const std::string script = vornal::test::sourceDir() + "/apps/sitask/tests/sitask_peer.py";
    std::string out;
    runCommand(shellQuote(vornal::test::python()) + " " + shellQuote(script) + " ask 9200 < " + shellQuote(in), &out);
    return out;
}

void FedTask::stop() const
{
    ask(R"([["sitaskStop"]])");
}

}  // namespace esclavo_test
