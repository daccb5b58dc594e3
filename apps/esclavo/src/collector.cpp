/*
 * Keeps one alarm-definitions object and one status collector built from it for the whole process;
 * the collector is released before the definitions it was built from. Both readers answer 1 with
 * an emptied text while no collector exists, before start or after release, and otherwise pass the
 * collector on.
 */
#include "collector.h"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <moduleipc/zvkStatusAlarm.h>
#include <platform/alarms.h>

#include "EstadoControlador.h"
#include "GenerarWebJSON.h"
#include "esclavo.h"

namespace vornal {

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

int documentoWebActual(int streams, std::string& text)
{
    if (!g_collector) {
        text.clear();
        return 1;
    }
    return generarWebJSON(*g_collector, streams, ConfDB, text);
}

}  // namespace vornal
