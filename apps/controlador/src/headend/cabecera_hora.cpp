// The headend's time task: the controller's clock kept on the stream time of
// one module's input, stepped for a small drift and reset for a large one,
// the modules then told to update their clocks.
#include <cstdlib>

#include <constants/platform.h>
#include <headendcommon/userlog.h>
#include <platform/boardtools.h>
#include <platform/files.h>
#include <platform/timefuncs.h>

#include "cabecera.h"
#include "model/globales.h"
#include "programas.h"

namespace vornal {

namespace {

using namespace std::chrono_literals;

// After an exact match, the clock is checked again one hour later.
const auto PERIODO_EXACTA = 3600s;
const auto PERIODO_CORREGIDA = 300s;
// A difference of up to this many seconds is corrected by gradual 500 ms steps rather than a
// reset.
const int64_t DERIVA_MAXIMA_S = 5;
// A reset larger than this also deletes the offsets configuration file and sends a user log to the
// master.
const int64_t SALTO_GRANDE_S = 300;
const suseconds_t PASO_US = 500000;
const int TIMEOUT_NTP_MS = 4000;
const int TIMEOUT_USERLOG_MS = 1000;

// The host name a message names.
const char* nombre(const tModulo& m) { return m.hostName.c_str(); }

}  // namespace

void tCabecera::configurarHora() {
    const Instante t = ahora();
    // The task does nothing until its next scheduled time.
    if (t < siguienteConfiguracionHora) return;

    uint64_t hora = 0;
    // The remembered source is weak. It is dropped if the module object is gone or if its input
    // time cannot be read, and then another module is searched for.
    std::shared_ptr<tModulo> fuente = moduloFuenteHora.lock();
    if (fuente) {
        if (fuente->getHoraEntrada(hora) < 0) {
            logMascara(MASCARA_INFO, LOG_NOTICE, "No time sources on module %s. Select another one", nombre(*fuente));
            fuente.reset();
        }
    }
    if (!fuente) {
        // The first module in map order whose input time can be read becomes the source. If there
        // is none, the task retries on the next call without rescheduling.
        for (auto& [mac, modulo] : modulos) {
            if (modulo && modulo->getHoraEntrada(hora) >= 0) {
                fuente = modulo;
                break;
            }
        }
        if (!fuente) return;
        moduloFuenteHora = fuente;
        logMascara(MASCARA_INFO, LOG_NOTICE, "Module %s is now time source", nombre(*fuente));
    }

    timeval sistema{};
    platformtime::getSystemTime(sistema);
    // Seconds as the 32-bit count of the system clock.
    const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(sistema.tv_sec) - static_cast<uint32_t>(hora));
    // For example, a system time of 1000 and a stream time of 990 give a diff of 10 and a distance
    // of 10. A negative diff means the system clock is behind.
    const int64_t distancia = std::llabs(static_cast<long long>(diff));

    if (diff == 0) {
        siguienteConfiguracionHora = t + PERIODO_EXACTA;
    } else if (distancia <= DERIVA_MAXIMA_S) {
        // The clock is read again so that the step applies to the current time. A clock that is
        // ahead is moved back 0.5 s, and one that is behind is moved forward; a drift of several
        // seconds needs several runs, 300 seconds apart.
        platformtime::getSystemTime(sistema);
        if (diff > 0) {
            sistema.tv_usec -= PASO_US;
            if (sistema.tv_usec < 0) {
                sistema.tv_usec += 1000000;
                sistema.tv_sec -= 1;
            }
        } else {
            sistema.tv_usec += PASO_US;
            if (sistema.tv_usec > 999999) {
                sistema.tv_usec -= 1000000;
                sistema.tv_sec += 1;
            }
        }
        platformtime::setSystemTime(sistema);
        logMascara(MASCARA_INFO, LOG_INFO, "Time step (500ms) due to drift of %ld seconds ", static_cast<long>(diff));
        siguienteConfiguracionHora = t + PERIODO_CORREGIDA;
    } else {
        // For larger differences, the clock is set to the source's whole seconds with zero
        // microseconds.
        timeval nueva{};
        nueva.tv_sec = static_cast<time_t>(hora);
        nueva.tv_usec = 0;
        platformtime::setSystemTime(nueva);
        if (distancia > SALTO_GRANDE_S) {
            // The offsets script runs again for the new date.
            DeleteFile(FILE_TOT_CONF);
            thrift::userlogs::UserLogParameters parametros;
            sendUserLogToMaster(thrift::userlogs::UserLogID::LOG_HEADEND_TIME_CHANGED, parametros, "HEADEND",
                                TIMEOUT_USERLOG_MS, TIMEOUT_USERLOG_MS, TIMEOUT_USERLOG_MS);
        }
        const std::string fecha = execCmd("date");
        logMascara(MASCARA_INFO, LOG_WARNING, "Time reset to %s due to diff of %ld seconds", fecha.c_str(),
                   static_cast<long>(diff));
        siguienteConfiguracionHora = t + PERIODO_CORREGIDA;
        // After a reset, each module with a client is asked to update its clock, and the return
        // skips the callback tool below.
        for (auto& [mac, modulo] : modulos)
            if (modulo && modulo->cliente) modulo->cliente->updateNTP(TIMEOUT_NTP_MS);
        return;
    }
    // The callback tool runs only after an exact match or a 500 ms step.
    launchBoardTool(PROG_NTP_CALLBACK, {ARG_NTP_CALLBACK_CONTROLLER});
}

}  // namespace vornal
