#pragma once
// Helpers of the RF and management definition tests.

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

namespace vornal {
namespace test {
namespace idl {

inline std::string bindingsLibDir() {
    const char* d = std::getenv("IDL_LIB_DIR");
    return d ? d : binaryDir() + "/idl";
}

// File name and soname of libzvk_thrift_<name>, and a list of needed
// libraries without the Thrift runtime or any other bindings library.
inline void expectBindingsLibraryPackaging(const std::string& name) {
    SCOPED_TRACE(name);
    const std::string base = "libzvk_thrift_" + name;
    const std::string file = bindingsLibDir() + "/" + base + ".so.2.0.1";
    ASSERT_EQ(::access(file.c_str(), R_OK), 0) << file;

    std::string dyn;
    ASSERT_EQ(runCommand("readelf -d " + shellQuote(file), &dyn), 0);
    auto all = [&dyn](const std::regex& re) {
        std::vector<std::string> out;
        for (auto it = std::sregex_iterator(dyn.begin(), dyn.end(), re);
             it != std::sregex_iterator(); ++it)
            out.push_back((*it)[1]);
        return out;
    };
    EXPECT_EQ(all(std::regex(R"(\(SONAME\)\s+Library soname: \[([^\]]+)\])")),
              std::vector<std::string>{base + ".so.2"});
    const auto needed = all(std::regex(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])"));
    EXPECT_FALSE(needed.empty());
    for (const auto& n : needed) {
        EXPECT_EQ(n.find("libthrift"), std::string::npos) << n;
        EXPECT_EQ(n.find("libzvk_thrift_"), std::string::npos) << n;
    }
}

// "exception 1 Invalid method name: '<name>'" as roundtrip.py rawcall prints it.
inline std::string invalidMethodLine(const std::string& method) {
    return "exception 1 Invalid method name: '" + method + "'";
}

}  // namespace idl
}  // namespace test
}  // namespace vornal
