// The tuning and scan methods of the slave agent.
#include "MetodosSintonizacion.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <constants/slave_methods.h>
#include <headendcommon/json11form.h>
#include <platform/log.h>
#include <zvkdb/Tables.h>
#include <zvkdb/Tables.h>

#include "esclavo.h"
#include "shm_esclavo.h"

namespace vornal {

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The value is copied in host byte order into the 4 bytes at offset.
void put32(RegistroSintonia& r, std::size_t offset, uint32_t v) { std::memcpy(r.bytes + offset, &v, 4); }

RegistroSintonia registroBase(uint32_t frecuenciaKHz)
{
    RegistroSintonia r{};
    r.bytes[0] = 1;
    // The frequency fills bytes 12 to 15, and bytes 16 to 23 are set to all ones.
    put32(r, 12, frecuenciaKHz);
    put32(r, 16, 0xFFFFFFFFu);
    put32(r, 20, 0xFFFFFFFFu);
    return r;
}

// The input's view, attached; null (after the method's message) when the
// block cannot be attached.
std::unique_ptr<shm_rfin_esclavo> attach(int entrada, const char* message)
{
    // Each call attaches its own view of the input's block, released when the returned pointer
    // goes out of scope.
    std::unique_ptr<shm_rfin_esclavo> view(
        new shm_rfin_esclavo(static_cast<unsigned>(getRFInputShmIndex(static_cast<unsigned>(entrada)))));
    if (view->link_to_shared_memory() != 0) {
        // message is a format that takes the input number as %u.
        slaveLog(LOG_ERR, message, static_cast<unsigned>(entrada));
        return nullptr;
    }
    return view;
}

// Writes the record into the second slot and waits for the tuner.
int escribirYEsperar(shm_rfin_esclavo& view, const RegistroSintonia& r, int entrada, bool esperarEnganche,
                     const char* written)
{
    unsigned char version = 0;
    // 0 means the record matched the slot already, so there is nothing to wait for; a positive
    // result also fills version, which the polls below check.
    const int changed = view.Set_configuration(view.config_slot2(), r.bytes, sizeof r.bytes, version, false);
    if (changed == 0)
        return 0;
    if (changed < 0) {
        slaveLog(LOG_ERR, "TuneChannel: Input %d configuration not written", entrada);
        return SINTONIZA_WRITE_FAILED;
    }
    slaveLog(LOG_INFO, written, entrada);
    slaveLog(LOG_DEBUG, "config_version: %i", version);
    // The tuner gets one interval before the first check and one between checks, so
    // SINTONIZA_POLLS checks cost as many intervals.
    sleepMs(SINTONIZA_POLL_MS);
    for (int poll = 1; poll <= SINTONIZA_POLLS; poll++) {
        const int ready = view.Check_input_ready(version);
        slaveLog(LOG_DEBUG, "RESULT: %i", ready);
        if (ready == 1 && !esperarEnganche)
            return 0;
        // With esperarEnganche set, 1 and 2 both keep polling, so the loop ends only on another
        // value, returned as the code, or with SINTONIZA_NOT_CONFIRMED after the last poll.
        if (ready != 1 && ready != 2)
            return ready;
        if (poll < SINTONIZA_POLLS)
            sleepMs(SINTONIZA_POLL_MS);
    }
    return SINTONIZA_NOT_CONFIRMED;
}

// Decodes params with format, runs work and answers (i) its code.
template <class Work>
xmlrpc_value* answerCode(xmlrpc_env* env, const char* method, Work work)
{
    return dispatch::guarded(env, method, [&]() -> xmlrpc_value* {
        const int code = work();
        // Decoding happens inside work; when it faults, work returns 0 and the fault is answered
        // instead of a code.
        if (env->fault_occurred)
            return dispatch::finish(env, nullptr, __FILE__, __LINE__);
        return dispatch::finish(env, xmlrpc_build_value(env, "(i)", code), __FILE__, __LINE__);
    });
}

xmlrpc_value* doSintonizarCanalSat(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return answerCode(env, "SintonizarCanalSat", [&]() {
        slaveLog(LOG_INFO, "doSintonizarCanalSat");
        int f = 0, sr = 0, m = 0, in = 0, pol = 0, band = 0, pos = 0, n = 0;
        xmlrpc_bool wait = 0;
        // Order: frequency, symbol rate, maintenance, input, polarity, band, position, multiswitch
        // inputs, wait flag.
        xmlrpc_decompose_value(env, params, "(iiiiiiiib)", &f, &sr, &m, &in, &pol, &band, &pos, &n, &wait);
        return env->fault_occurred ? 0 : TuneChannelSat(f, sr, m, in, pol, band, pos, n, wait != 0);
    });
}

xmlrpc_value* doSintonizarCanalTerr(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return answerCode(env, "SintonizarCanalTerr", [&]() {
        slaveLog(LOG_INFO, "doSintonizarCanalTerr");
        int f = 0, bw = 0, m = 0, in = 0;
        xmlrpc_bool wait = 0;
        xmlrpc_decompose_value(env, params, "(iiiib)", &f, &bw, &m, &in, &wait);
        return env->fault_occurred ? 0 : TuneChannelTerr(f, bw, m, in, wait != 0);
    });
}

xmlrpc_value* doInitInputScan(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return answerCode(env, "InitInputScan", [&]() {
        slaveLog(LOG_INFO, "INIT Input SCAN");
        logSys(LOG_NOTICE, "HEADEND::: INIT Input SCAN");
        int in = 0, type = 0, band = 0;
        xmlrpc_decompose_value(env, params, "(iii)", &in, &type, &band);
        return env->fault_occurred ? 0 : InitInputScan(in, type, band);
    });
}

xmlrpc_value* doStatusInputScan(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return answerCode(env, "StatusInputScan", [&]() {
        slaveLog(LOG_INFO, "STATUS INPUT SCAN");
        int in = 0, tag = 0;
        xmlrpc_decompose_value(env, params, "(ii)", &in, &tag);
        return env->fault_occurred ? 0 : StatusInputScan(in, tag);
    });
}

xmlrpc_value* doCancelInputScan(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return answerCode(env, "CancelInputScan", [&]() {
        slaveLog(LOG_INFO, "CANCEL INPUT SCAN");
        int in = 0;
        xmlrpc_decompose_value(env, params, "(i)", &in);
        return env->fault_occurred ? 0 : CancelInputScan(in);
    });
}

xmlrpc_value* doGetScanReport(xmlrpc_env* env, xmlrpc_value* params, void*, void*)
{
    return dispatch::guarded(env, "getScanReport", [&]() -> xmlrpc_value* {
        slaveLog(LOG_INFO, "SCAN REPORT");
        int in = 0, id = 0;
        xmlrpc_decompose_value(env, params, "(ii)", &in, &id);
        if (env->fault_occurred)
            return dispatch::finish(env, nullptr, __FILE__, __LINE__);
        std::string informe;
        const int code = ScanReport(in, id, informe);
        // A nonzero code is answered alone; 0 comes with the JSON report text.
        xmlrpc_value* answer = code != 0 ? xmlrpc_build_value(env, "(i)", code)
                                         : xmlrpc_build_value(env, "(is)", 0, informe.c_str());
        return dispatch::finish(env, answer, __FILE__, __LINE__);
    });
}

}  // namespace

RegistroSintonia registroSat(bool mantenimiento, uint32_t frecuenciaMHz, int posicion,
                             int numEntradasMultiswitch)
{
    if (!mantenimiento)
        return RegistroSintonia{};
    // The frequency arrives in MHz and is stored in kHz: 1550 becomes 1550000.
    RegistroSintonia r = registroBase(frecuenciaMHz * 1000u);
    // Position 0 leaves bytes 31 and 32 at zero; position 1 stores 0 in byte 32.
    if (posicion != 0) {
        r.bytes[32] = static_cast<uint8_t>(posicion - 1);
        // A count below 0 or of 99 and above is not used, and the DiSEqC row count in ConfDB
        // decides instead: 8 inputs give 28, -1 with 3 rows gives 4.
        if (numEntradasMultiswitch < 0 || numEntradasMultiswitch >= 99)
            r.bytes[31] = countDiSEqCRows() > 4 ? 28 : 4;
        else
            r.bytes[31] = numEntradasMultiswitch <= 4 ? 4 : 28;
    }
    return r;
}

RegistroSintonia registroTerr(bool mantenimiento, uint32_t frecuenciaKHz, int anchoBanda)
{
    if (!mantenimiento)
        return RegistroSintonia{};
    RegistroSintonia r = registroBase(frecuenciaKHz);
    r.bytes[3] = 1;
    // Only the low byte is kept: 8 stays 8, 264 becomes 8.
    r.bytes[29] = static_cast<uint8_t>(anchoBanda & 0xFF);
    return r;
}

int TuneChannelSat(int frecuencia, int symbolRate, int mantenimiento, int entrada, int polaridad,
                   int banda, int posicion, int numEntradasMultiswitch, bool esperarEnganche)
{
    slaveLog(LOG_DEBUG,
             "TuneChannelSat frecuencia : %d, symbolrate : %d, estadoMantenimiento : %d, entrada : %d, "
             "polaridad : %d, banda : %d, posicion : %d, num_entradas_multiswitch: %d",
             frecuencia, symbolRate, mantenimiento, entrada, polaridad, banda, posicion,
             numEntradasMultiswitch);
    const unsigned f = static_cast<unsigned>(frecuencia);
    const unsigned sr = static_cast<unsigned>(symbolRate);
    // Out-of-range values in maintenance return 0 without touching the input, the same code as
    // success; the unsigned cast turns -1 into 4294967295, which fails the upper bound.
    if (mantenimiento != 0 && (f < 950 || f > 2150 || sr < 2000 || sr > 45000))
        return 0;
    auto view = attach(entrada, "Error on init of nim_shm %u. Exiting");
    if (!view)
        return SINTONIZA_NO_INPUT;
    slaveLog(LOG_DEBUG, "%s",
             mantenimiento != 0 ? "Configurando entrada para mentenimiento" : "Desactivar mantenimiento");
    const RegistroSintonia r = registroSat(mantenimiento != 0, f, posicion, numEntradasMultiswitch);
    return escribirYEsperar(*view, r, entrada, esperarEnganche,
                            "TuneChannel: Input %d Config change detected - Written to shared memory");
}

int TuneChannelTerr(int frecuencia, int anchoBanda, int mantenimiento, int entrada, bool esperarEnganche)
{
    slaveLog(LOG_DEBUG, "TuneChannelTerr frecuencia : %d, estadoMantenimiento : %d", frecuencia, mantenimiento);
    const unsigned f = static_cast<unsigned>(frecuencia);
    // In maintenance the frequency must lie between 47000 and 858000 kHz.
    if (mantenimiento != 0 && (f < 47000 || f > 858000))
        return 0;
    auto view = attach(entrada, "Error on init of nim_shm %u. Exiting");
    if (!view)
        return SINTONIZA_NO_INPUT;
    slaveLog(LOG_DEBUG, "%s",
             mantenimiento != 0 ? "Configurando entrada para mentenimiento" : "Desactivar mantenimiento");
    const RegistroSintonia r = registroTerr(mantenimiento != 0, f, anchoBanda);
    return escribirYEsperar(*view, r, entrada, esperarEnganche,
                            "TuneChannelTerr: Input %d Config change detected - Written to shared memory");
}

int InitInputScan(int entrada, int tipo, int banda)
{
    auto view = attach(entrada, "Error on init of nim %u. Exiting");
    if (!view)
        return SINTONIZA_NO_INPUT;
    // tipo and banda keep only their low byte; non-negative results are logged, and negative ones
    // pass back unchanged as the answer's code.
    const int tag = view->Request_Scan(static_cast<unsigned char>(tipo & 0xFF), 2,
                                       static_cast<unsigned char>(banda & 0xFF), nullptr);
    if (tag >= 0)
        slaveLog(LOG_DEBUG, "INIT Input SCAN result %i", tag);
    return tag;
}

int StatusInputScan(int entrada, int tag)
{
    auto view = attach(entrada, "Error on init of nim_terr %u. Exiting");
    if (!view)
        return SINTONIZA_NO_INPUT;
    // The tag keeps only its low byte: 300 becomes 44.
    const int result = view->Query_Rf_Scan_Status(static_cast<unsigned char>(tag & 0xFF));
    if (result >= 0)
        slaveLog(LOG_DEBUG, "STATUS INPUT SCAN result %i", result);
    return result;
}

int CancelInputScan(int entrada)
{
    auto view = attach(entrada, "Error on init of nim_terr %u. Exiting");
    if (!view)
        return SINTONIZA_NO_INPUT;
    // Once attached, cancelling always answers 0.
    view->Request_nim_reset();
    slaveLog(LOG_DEBUG, "CANCEL INPUT SCAN result %i", 0);
    return 0;
}

int ScanReport(int entrada, int idScan, std::string& informe)
{
    informe.clear();
    thrift::nimrf::scanReport report;
    {
        auto view = attach(entrada, "Error on init of nim_terr %u. Exiting");
        if (!view)
            return SINTONIZA_NO_INPUT;
        try {
            // The id is narrowed to int8_t: 200 becomes -56, and an exception is answered as
            // SCAN_REPORT_FAILED.
            view->getScanReport(report, static_cast<int8_t>(idScan));
        } catch (const std::exception& e) {
            slaveLog(LOG_ERR, "SCAN REPORT of input %d failed: %s", entrada, e.what());
            return SCAN_REPORT_FAILED;
        }
    }
    informe = scanReportText(report);
    slaveLog(LOG_DEBUG, "STATUS INPUT SCAN result %i", 0);
    return 0;
}

std::string scanReportText(const thrift::nimrf::scanReport& report)
{
    nlohmann::json frequencies = nlohmann::json::array();
    for (const auto& f : report.frequencies) {
        const thrift::nimrf::scannedFrequency& sf = f.second;
        nlohmann::json freq = {{"frequency", f.first}, {"bandwidth", sf.bandwidthKHz},
                               {"level", sf.levelDbm}, {"cn", sf.CN},
                               {"isDvb", sf.isDVB},    {"ssi", static_cast<int>(sf.SSI)}};
        // cellId, tsid, onid and services appear only when the report marks them set; muxes are
        // listed only for DVB frequencies that have any.
        if (sf.__isset.cellID)
            freq["cellId"] = sf.cellID;
        if (sf.isDVB && !sf.muxes.empty()) {
            nlohmann::json muxes = nlohmann::json::array();
            for (const auto& m : sf.muxes) {
                const thrift::nimrf::scannedMux& sm = m.second;
                nlohmann::json mux = {{"id", m.first}, {"sqi", static_cast<int>(sm.SQI)}};
                if (sm.__isset.tsid)
                    mux["tsid"] = sm.tsid;
                if (sm.__isset.onid)
                    mux["onid"] = sm.onid;
                if (sm.__isset.services) {
                    nlohmann::json services = nlohmann::json::array();
                    for (const auto& s : sm.services)
                        services.push_back({{"sid", s.first}, {"name", s.second.name}});
                    mux["services"] = services;
                }
                muxes.push_back(mux);
            }
            freq["muxes"] = muxes;
        }
        frequencies.push_back(freq);
    }
    // The text is an object with two keys: idScan and report, the list of frequencies.
    return dumpJson11({{"idScan", static_cast<int>(report.scanID)}, {"report", frequencies}});
}

uint16_t countDiSEqCRows()
{
    if (ConfDB == nullptr)
        return 0;
    std::vector<vornaldb::tDiSEqC*>* rows = vornaldb::tDiSEqC::select(ConfDB, "", "*");
    // The count is cast to 16 bits: 70000 rows would read as 4464.
    const uint16_t count = rows != nullptr ? static_cast<uint16_t>(rows->size()) : 0;
    vornaldb::tDiSEqC::freeVector(rows);
    return count;
}

std::string CSintonizarCanalSat::getName() { return METHOD_SINTONIZAR_CANAL_SAT; }
xmlrpc_method2 CSintonizarCanalSat::getHandler() { return &doSintonizarCanalSat; }
std::string CSintonizarCanalTerr::getName() { return METHOD_SINTONIZAR_CANAL_TERR; }
xmlrpc_method2 CSintonizarCanalTerr::getHandler() { return &doSintonizarCanalTerr; }
std::string CInitInputScan::getName() { return METHOD_INIT_INPUT_SCAN; }
xmlrpc_method2 CInitInputScan::getHandler() { return &doInitInputScan; }
std::string CStatusInputScan::getName() { return METHOD_STATUS_INPUT_SCAN; }
xmlrpc_method2 CStatusInputScan::getHandler() { return &doStatusInputScan; }
std::string CCancelInputScan::getName() { return METHOD_CANCEL_INPUT_SCAN; }
xmlrpc_method2 CCancelInputScan::getHandler() { return &doCancelInputScan; }
std::string CGetScanReport::getName() { return METHOD_GET_SCAN_REPORT; }
xmlrpc_method2 CGetScanReport::getHandler() { return &doGetScanReport; }

}  // namespace vornal
