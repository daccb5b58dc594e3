// The module's status and alarm collector, as the agent owns and reads it.
#ifndef ESCLAVO_COLLECTOR_H
#define ESCLAVO_COLLECTOR_H

#include <string>

namespace vornal {

// Creates the alarm definitions and the collector over them and sets the
// collector up (every configured block attached, notification service
// started).  False when set-up failed.
bool startStatusCollector();

// Releases the collector, then the alarm definitions.
void releaseStatusCollector();

// The controller's status text from the collector (estadoControlador); 1
// when there is no collector or its refresh failed.
int estadoControladorActual(std::string& text);

// The web status document from the collector and ConfDB (generarWebJSON);
// 1 when there is no collector or its refresh failed.
int documentoWebActual(int streams, std::string& text);

}  // namespace vornal

#endif
