// The tuning and scan methods: maintenance tuning of an RF input through its
// block's second configuration slot, and channel scans through its scan
// words and the tuner's report service.
#ifndef ESCLAVO_METODOSSINTONIZACION_H
#define ESCLAVO_METODOSSINTONIZACION_H

#include <cstdint>
#include <string>

#include "CDispatcher.h"
#include "nimrf_types.h"

namespace vornal {

// The input's block cannot be attached (no such input).
const int SINTONIZA_NO_INPUT = -1001;
// The tuner's report service failed or is not there.
const int SCAN_REPORT_FAILED = -1002;
// The tuner did not confirm the tuning within the wait.
const int SINTONIZA_NOT_CONFIRMED = -3;
// The configuration slot could not be written (block mutex).
const int SINTONIZA_WRITE_FAILED = -1;

// Polls of the tuner's readiness, 500 ms apart after a first 500 ms.
const int SINTONIZA_POLLS = 30;
const int SINTONIZA_POLL_MS = 500;

// The 36-byte maintenance record of the second configuration slot.
struct RegistroSintonia {
    uint8_t bytes[36];
};
RegistroSintonia registroSat(bool mantenimiento, uint32_t frecuenciaMHz, int posicion,
                             int numEntradasMultiswitch);
RegistroSintonia registroTerr(bool mantenimiento, uint32_t frecuenciaKHz, int anchoBanda);

// The workers of the six methods: the method's answer.
int TuneChannelSat(int frecuencia, int symbolRate, int mantenimiento, int entrada, int polaridad,
                   int banda, int posicion, int numEntradasMultiswitch, bool esperarEnganche);
int TuneChannelTerr(int frecuencia, int anchoBanda, int mantenimiento, int entrada,
                    bool esperarEnganche);
int InitInputScan(int entrada, int tipo, int banda);
int StatusInputScan(int entrada, int tag);
int CancelInputScan(int entrada);
// 0 and the report's text, or a negative code and an empty text.
int ScanReport(int entrada, int idScan, std::string& informe);

// The JSON text of a scan report.
std::string scanReportText(const thrift::nimrf::scanReport& report);

// Rows of the DiSEqC table of ConfDB; 0 when the query fails.
uint16_t countDiSEqCRows();

#define ESCLAVO_TUNING_METHODS(X)                       \
    X(CSintonizarCanalSat, METHOD_SINTONIZAR_CANAL_SAT)   \
    X(CSintonizarCanalTerr, METHOD_SINTONIZAR_CANAL_TERR) \
    X(CInitInputScan, METHOD_INIT_INPUT_SCAN)             \
    X(CStatusInputScan, METHOD_STATUS_INPUT_SCAN)         \
    X(CCancelInputScan, METHOD_CANCEL_INPUT_SCAN)         \
    X(CGetScanReport, METHOD_GET_SCAN_REPORT)

#define ESCLAVO_DECLARE_METHOD(cls, name)     \
    class cls : public CDispatcher {          \
    public:                                   \
        std::string getName() override;       \
        xmlrpc_method2 getHandler() override; \
    };
ESCLAVO_TUNING_METHODS(ESCLAVO_DECLARE_METHOD)
#undef ESCLAVO_DECLARE_METHOD

}  // namespace vornal

#endif
