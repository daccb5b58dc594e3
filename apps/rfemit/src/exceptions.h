#pragma once
// The exceptions of the RF output daemon; every one ends the process.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <moduleipc/shared_memory_block.h>  // almsize_exception

namespace vornal {

// A failed FPGA register access (code: minus the system error number) or a
// failed ready test (code: its result, register 0).
class fpga_exception : public std::exception {
public:
    fpga_exception(int32_t code, uint32_t reg, std::string text) : code(code), reg(reg), text(std::move(text)) {}
    const char* what() const noexcept override { return text.c_str(); }
    int32_t code;
    uint32_t reg;
    std::string text;
};

class modulator_exception : public std::exception {
public:
    modulator_exception(int number, std::string text) : number(number), text(std::move(text)) {}
    const char* what() const noexcept override { return text.c_str(); }
    int number;  // 1-based
    std::string text;
};

class upconverter_exception : public std::exception {
public:
    explicit upconverter_exception(std::string text) : text(std::move(text)) {}
    const char* what() const noexcept override { return text.c_str(); }
    std::string text;
};

}  // namespace vornal
