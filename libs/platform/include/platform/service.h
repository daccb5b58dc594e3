#pragma once
// Telling the platform's service manager about the program's service, and
// asking it to restart another service.
//
// SignalServiceIsStarted() reports that the service is up.  Under a service
// manager that gives the program a notification socket ($NOTIFY_SOCKET, a
// Unix datagram socket path, '@' for an abstract name) it sends "READY=1"
// there; without one it does nothing.

// 0 when the notice was sent or there is no service manager to tell; -1 when
// sending failed.
int SignalServiceIsStarted();

// Runs "systemctl restart <name>" (systemctl found on PATH, no shell between)
// and waits for it.  0 when it succeeded; otherwise its non-zero exit status,
// 128 + the signal that ended it, or -1 when it could not be started.
int RestartService(const char* name);
