// A module's SAP file and its send to the Python slave peer.
#include <gtest/gtest.h>

int placeholder_sap = 0;
