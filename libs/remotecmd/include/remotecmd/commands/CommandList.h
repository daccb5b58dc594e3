#pragma once
// Every command the server can send: X(class, element name), in the order
// in which a received name is matched.

#define REMOTECMD_COMMANDS(X)                                                   \
    X(CmdGetConfiguration, "getConfiguration")                                  \
    X(CmdSetConfiguration, "setConfiguration")                                  \
    X(CmdDownloadFirmwareUpgrade, "downloadFirmwareUpgrade")                    \
    X(CmdApplyFirmwareUpgrade, "applyFirmwareUpgrade")                          \
    X(CmdResetModules, "resetModules")                                          \
    X(CmdResetCAMModules, "resetCAMModules")                                    \
    X(CmdScheduleCommands, "scheduleCommands")                                  \
    X(CmdGetScheduledCommands, "getScheduledCommands")                          \
    X(CmdRemoveScheduledCommands, "removeScheduledCommands")                    \
    X(CmdGetVsecureCAMList, "getVsecureCAMList")                                \
    X(CmdSetVsecureCAMList, "setVsecureCAMList")                                \
    X(CmdRegenerateVsecureScramblingKey, "regenerateVsecureScramblingKey")      \
    X(CmdRegenerateSSLCertificate, "regenerateSSLCertificate")                  \
    X(CmdStartOTAFirmwareUpgrade, "startOTAFirmwareUpgrade")                    \
    X(CmdStopTVCAMOTAFirmwareUpgrade, "stopTVCAMOTAFirmwareUpgrade")            \
    X(CmdChangePassword, "changePassword")
