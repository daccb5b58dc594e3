#pragma once
// Helpers of the RF and management definition tests.

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include "bindings_packaging.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace vornal {
namespace test {
namespace idl {

// "exception 1 Invalid method name: '<name>'" as roundtrip.py rawcall prints it.
inline std::string invalidMethodLine(const std::string& method) {
    return "exception 1 Invalid method name: '" + method + "'";
}

}  // namespace idl
}  // namespace test
}  // namespace vornal
