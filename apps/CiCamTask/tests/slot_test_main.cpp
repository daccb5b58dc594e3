// Entry of the slot tests: the master unit's name resolves to the loopback
// (a private /etc/hosts, set up while the process has one thread), and both
// control servers serve for the whole run.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <headendcommon/userlog.h>
#include <testsupport/testsupport.h>

#include "service/control_service.h"
#include "task/cicamtask.h"

bool g_masterResolvesToLoopback = false;

int main(int argc, char** argv) {
    g_masterResolvesToLoopback = vornal::test::hostsOnLoopback(vornal::USER_LOG_MASTER_HOST);
    testing::InitGoogleTest(&argc, argv);
    route_thrift_messages_to_log();
    if (start_control_servers() != 0 || !control_servers_listening(60000)) return 1;
    return RUN_ALL_TESTS();
}
