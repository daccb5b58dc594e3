#pragma once
// What the table streams of one output read of the output that holds them:
// its name for the log lines, its muxer, its SDT carousel and the insertion
// periods, each read when a table arrives.  The output's multiplexer
// implements it.
#include <cstdint>
#include <memory>
#include <string>

namespace vornal {

class TableCarrousel;
class VBRmuxer;

class TableOutput {
public:
    // The tables whose insertion period the streams read, ms.
    enum Period {
        PMT_PERIOD,
        SDT_ACTUAL_PERIOD,
        SDT_OTHER_PERIOD,
        EIT_PF_ACTUAL_PERIOD,
        EIT_PF_OTHER_PERIOD,
        EIT_SCH_ACTUAL_PERIOD,
        EIT_SCH_OTHER_PERIOD,
        MGT_PERIOD,
        TVCT_PERIOD,
        CVCT_PERIOD,
        RRT_PERIOD,
        STT_PERIOD,
        DEFAULT_PERIOD,
    };

    virtual const std::string& outputName() const = 0;
    virtual const std::shared_ptr<VBRmuxer>& outputMuxer() const = 0;
    virtual const std::shared_ptr<TableCarrousel>& outputSdtCarousel() const = 0;
    virtual uint32_t insertionPeriod(Period period) const = 0;

protected:
    ~TableOutput() = default;
};

}  // namespace vornal
