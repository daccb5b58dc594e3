#pragma once
// Packaging check shared by the bindings tests: each libzvk_thrift_<name> is
// installed as .so.2.0.1 with soname .so.2 and records as needed only the C++
// and C system libraries it uses: neither the Thrift runtime, nor another
// bindings library, nor libm.

#include <gtest/gtest.h>
#include <testsupport/testsupport.h>

#include <algorithm>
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

inline void expectBindingsLibraryPackaging(const std::string& name) {
    SCOPED_TRACE(name);
    const std::string base = "libzvk_thrift_" + name;
    const std::string file = bindingsLibDir() + "/" + base + ".so.2.0.1";
    ASSERT_EQ(::access(file.c_str(), R_OK), 0) << file;
    EXPECT_EQ(::access((bindingsLibDir() + "/" + base + ".so.2").c_str(), R_OK), 0);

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
    // The sanitizer runtimes of an instrumented build aside.
    const std::regex allowed(R"(libstdc\+\+\.so\.6|libgcc_s\.so\.1|libc\.so\.6|lib(asan|ubsan)\.so\.[0-9]+)");
    for (const auto& n : needed) EXPECT_TRUE(std::regex_match(n, allowed)) << n;
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libstdc++.so.6"), needed.end());
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libc.so.6"), needed.end());
}

}  // namespace idl
}  // namespace test
}  // namespace vornal
