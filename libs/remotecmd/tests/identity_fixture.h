#pragma once
// A unit under a scratch root: device-tree identity files, a `hostname`
// stand-in first on PATH, a fresh settings object, and the lines the
// library logs.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <testsupport/testsupport.h>

namespace remotecmd_test {

struct LogLine {
    int priority;
    std::string text;
};

class IdentityFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the serial, MAC and model files and what `hostname` prints.
    void writeIdentity(const std::string& serial = "SN0001\n", const std::string& mac = "00:11:22:aa:bb:cc\n",
                       const std::string& model = "XTQ-230\n", const std::string& hostname = "zvnslot0\n");
    // The exact bytes `hostname` prints from now on.
    void setHostnameOutput(const std::string& bytes);
    // Reads the identity into the settings object.
    void readIdentity();

    std::vector<std::string> loggedTexts() const;

    vornal::test::ScratchRoot root;
    std::vector<LogLine> logged;

private:
    std::string previousPath_;
    uint32_t previousMask_ = 0;
};

}  // namespace remotecmd_test
