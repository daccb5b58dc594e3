#include "collector.h"

#include <platform/log.h>

#include "EstadoControlador.h"

#if __has_include(<moduleipc/zvkStatusAlarm.h>)
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <moduleipc/zvkStatusAlarm.h>
#define ESCLAVO_HAVE_COLLECTOR 1
#endif

namespace vornal {

#ifdef ESCLAVO_HAVE_COLLECTOR

namespace {
boost::shared_ptr<vornalAlarm::zvkAlarm> g_alarmDefinitions;
boost::shared_ptr<vornalAlarm::zvkStatusAlarm> g_collector;
}  // namespace

bool startStatusCollector()
{
    g_alarmDefinitions = boost::make_shared<vornalAlarm::zvkAlarm>();
    g_collector = boost::make_shared<vornalAlarm::zvkStatusAlarm>(*g_alarmDefinitions);
    return g_collector->initStatusAlarm();
}

void releaseStatusCollector()
{
    g_collector.reset();
    g_alarmDefinitions.reset();
}

int estadoControladorActual(std::string& text)
{
    if (!g_collector) {
        text.clear();
        return 1;
    }
    return estadoControlador(*g_collector, text);
}

#else

bool startStatusCollector()
{
    logSys(LOG_ERR, "esclavo: no status collector in this build");
    return false;
}

void releaseStatusCollector() {}

int estadoControladorActual(std::string& text)
{
    text.clear();
    return 1;
}

#endif

}  // namespace vornal
