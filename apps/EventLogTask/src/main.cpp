// EventLogTask: the headend's journal of user-visible events.
#include "eventlogtask.h"

int main(int argc, char** argv) { return vornal::EventLogTask::run(argc, argv); }
