#pragma once
// The table multiplexer of one output, as far as its carousels and table
// collections read it: its name, its muxer, its insertion periods, the SDT
// carousel and the collections themselves.  The table operations, the
// output socket and the threads complete it.
#include <cstdint>
#include <memory>
#include <string>

#include "tablemux/vbr_muxer.h"

namespace vornal {

class TableCarrousel;
class PMTStreams;
class SDTStreams;
class EITStreams;
class PSIPStreams;

class serviceMux {
public:
    // Makes the SDT carousel (PID 0x0011) and the collections on `muxer`.
    serviceMux(std::string name, std::shared_ptr<VBRmuxer> muxer);
    ~serviceMux();
    serviceMux(const serviceMux&) = delete;
    serviceMux& operator=(const serviceMux&) = delete;

    std::string name;  // the "[%s]" prefix of the log lines

    // Insertion periods, ms.
    uint32_t patPeriod = 200;
    uint32_t pmtPeriod = 200;
    uint32_t catPeriod = 200;
    uint32_t sdtActualPeriod = 500;
    uint32_t sdtOtherPeriod = 10000;
    uint32_t eitPfActualPeriod = 2000;
    uint32_t eitPfOtherPeriod = 10000;
    uint32_t eitSchActualPeriod = 30000;
    uint32_t eitSchOtherPeriod = 60000;
    uint32_t nitPeriod = 500;
    uint32_t tdtTotPeriod = 1000;
    uint32_t mgtPeriod = 150;
    uint32_t tvctPeriod = 400;
    uint32_t cvctPeriod = 400;
    uint32_t rrtPeriod = 60000;
    uint32_t sttPeriod = 1000;
    uint32_t ecmPeriod = 100;
    uint32_t emmPeriod = 500;
    uint32_t defaultPeriod = 10000;
    uint32_t nullPeriod = 10;

    std::shared_ptr<VBRmuxer> muxer;
    std::shared_ptr<TableCarrousel> sdtCarousel;
    std::unique_ptr<PMTStreams> pmtStreams;
    std::unique_ptr<SDTStreams> sdtStreams;
    std::unique_ptr<EITStreams> eitStreams;
    std::unique_ptr<PSIPStreams> psipStreams;
};

}  // namespace vornal
