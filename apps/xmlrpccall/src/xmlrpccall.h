// xmlrpccall: calls one method of a module's slave agent from the command
// line and ends with the method's outcome as exit status.
#ifndef XMLRPCCALL_XMLRPCCALL_H
#define XMLRPCCALL_XMLRPCCALL_H

namespace vornal {

// The whole run; returns the exit status (or ends the process for -v).
int xmlrpccall(int argc, char** argv);

}  // namespace vornal

#endif
