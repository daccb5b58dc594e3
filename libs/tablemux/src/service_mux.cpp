// The parts of the serviceMux that its carousels and collections need: the
// SDT carousel and the collections, made on the output's muxer.
#include "tablemux/service_mux.h"

#include "tablemux/psip_streams.h"
#include "tablemux/table_streams.h"

namespace vornal {

serviceMux::serviceMux(std::string n, std::shared_ptr<VBRmuxer> m) : name(std::move(n)), muxer(std::move(m)) {
    sdtCarousel = std::make_shared<TableCarrousel>(muxer, 0x0011, CC_UNSET);
    pmtStreams = std::make_unique<PMTStreams>(this);
    sdtStreams = std::make_unique<SDTStreams>(this);
    eitStreams = std::make_unique<EITStreams>(this);
    psipStreams = std::make_unique<PSIPStreams>(this);
}

serviceMux::~serviceMux() {
    psipStreams.reset();
    eitStreams.reset();
    sdtStreams.reset();
    pmtStreams.reset();
    sdtCarousel.reset();
}

}  // namespace vornal
