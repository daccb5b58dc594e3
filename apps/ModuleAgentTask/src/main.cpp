// ModuleAgentTask: the module's management agent towards the master.
#include "moduleagenttask.h"

int main(int argc, char** argv) { return vornal::module_agent_task::run(argc, argv); }
