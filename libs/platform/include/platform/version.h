#pragma once
// Comparison of dotted firmware and hardware versions ("1.0.1", "2.3").

#include <string>

// 0 when version a is newer than version b, 1 when they are equal, 2 when a
// is older.  Fields are compared left to right as decimal numbers (the
// leading digits of a field; none gives 0); a missing field counts as 0, so
// "1.2" equals "1.2.0".
int QuazelVersionCompare(const std::string& a, const std::string& b);
