/*
 * Descriptor types that turn a payload into fields (procesarDatos) and fields back into a payload
 * (generateDataVector), with a factory that picks the type by tag. Once a parser has read its
 * fields, it calls keepReceivedUnlessRebuildMatches, which rebuilds into a scratch buffer and sets
 * keep_received_ when the rebuild differs from what came in. While that flag is set, each subclass
 * generateDataVector returns without touching data, so the descriptor goes back out byte for byte
 * as received. A payload too short for its fixed layout sets the flag without parsing. length is
 * the payload size in bytes, and kMaxDescriptorPayload bounds it wherever a constructor or setter
 * clamps or cuts.
 */
#include "headendcommon/si_descriptors.h"

#include <algorithm>

#include <platform/log.h>

#include "headendcommon/dvbutils.h"
#include "si_bytes.h"

namespace vornal {

using si::get16;
using si::get24;
using si::get32;
using si::get40;
using si::get8;
using si::put16;
using si::put24;
using si::put32;
using si::put40;
using si::put8;

namespace {

// Selector byte written ahead of each service text, in place of whatever selector was received.
constexpr unsigned char kUtf8Selector = 0x15;

// The longest prefix of text of at most max bytes that does not end inside
// a UTF-8 sequence.
std::string cutUtf8(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    // text[end] is the first byte cut off; while it continues a sequence the cut moves back. For
    // example, "aé" is bytes 61 C3 A9; with max 2 the byte A9 is a continuation, so end backs off
    // to 1 and only "a" is returned.
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

// Caps sizes at kMaxDescriptorPayload before the narrowing cast, so a long payload cannot wrap to
// a small length byte.
unsigned char clampLength(size_t n) {
    return static_cast<unsigned char>(std::min<size_t>(n, kMaxDescriptorPayload));
}

}  // namespace

// ---------------------------------------------------------------- Descriptor

Descriptor::Descriptor() : tag(0), length(0) {}
Descriptor::Descriptor(unsigned char t) : tag(t), length(0) {}
Descriptor::Descriptor(unsigned char t, unsigned char l) : tag(t), length(l) {}
Descriptor::~Descriptor() = default;

// The base type has no layout: a descriptor of an unknown tag keeps its bytes in data unchanged in
// both directions.
void Descriptor::procesarDatos() {}
void Descriptor::generateDataVector() {}

void Descriptor::printDescriptor() const {
    // Checked first so the per-byte loop costs nothing when debug logging is off.
    if (!logOn(LOG_DEBUG)) return;
    VORNAL_LOG(LOG_DEBUG, "DESCRIPTOR ID: %d", tag);
    VORNAL_LOG(LOG_DEBUG, "DESCRIPTOR length: %d", length);
    for (char c : data) VORNAL_LOG(LOG_DEBUG, "DESCRIPTOR DATA: %x", static_cast<unsigned char>(c));
}

// Parsers read only this many bytes. A length claiming more than data holds never leads past the
// end, and bytes beyond length are ignored.
size_t Descriptor::payloadSize() const { return std::min<size_t>(length, data.size()); }

// keep_received_ must be cleared before the rebuild, or generateDataVector returns at once and the
// comparison sees only the scratch buffer's old contents. Whatever the outcome, data and length
// end as received; only keep_received_ records the result.
void Descriptor::keepReceivedUnlessRebuildMatches() {
    // The rebuild goes into a buffer this thread keeps for it, so checking
    // a descriptor allocates nothing.
    static thread_local std::vector<char> rebuilt;
    // Bytes beyond payloadSize are dropped first, so trailing bytes past length never count as a
    // difference.
    data.resize(payloadSize());
    std::vector<char> received;
    // received takes the payload, and data takes the scratch buffer with the capacity left from
    // earlier checks.
    received.swap(data);
    data.swap(rebuilt);
    const unsigned char receivedLength = length;
    keep_received_ = false;
    generateDataVector();
    const bool same = data == received;
    // The rebuild goes back into the scratch buffer so its capacity survives, then the received
    // bytes return to data.
    data.swap(rebuilt);
    data.swap(received);
    length = receivedLength;
    // When the rebuild matches, keep_received_ stays false, because a later generateDataVector
    // makes the same bytes anyway.
    keep_received_ = !same;
    if (!same)
        VORNAL_LOG(LOG_DEBUG, "descriptor 0x%02x kept as received (%d bytes)", tag,
               static_cast<int>(received.size()));
}

// Tags not listed get a plain Descriptor that keeps its bytes. Both 0x83 and 0x87 give
// DescriptorLCN, 0x87 in format 3.
std::shared_ptr<Descriptor> Descriptor::getPtrDescriptorType(unsigned short tag) {
    switch (tag) {
        case 0x40: return std::make_shared<DescriptorNetworkName>();
        case 0x41: return std::make_shared<DescriptorServiceList>();
        case 0x43: return std::make_shared<DescriptorSatelliteDeliverySystem>();
        case 0x44: return std::make_shared<DescriptorCableDeliverySystem>();
        case 0x48: return std::make_shared<DescriptorService>();
        case 0x4A: return std::make_shared<DescriptorLinkage>();
        case 0x58: return std::make_shared<DescriptorLocalTimeOffset>();
        case 0x5A: return std::make_shared<DescriptorTerrestrialDeliverySystem>();
        case 0x5F: return std::make_shared<DescriptorPrivateDataSpecifier>();
        case 0x83: return std::make_shared<DescriptorLCN>();
        case 0x87: return std::make_shared<DescriptorLCN>(3);
        default: return std::make_shared<Descriptor>();
    }
}

// -------------------------------------------------------------- Network name

DescriptorNetworkName::DescriptorNetworkName() : Descriptor(0x40, 0) {}

// The name is cut to kMaxDescriptorPayload bytes so that length, taken from its size, fits the
// length byte.
DescriptorNetworkName::DescriptorNetworkName(const std::string& name)
    : Descriptor(0x40, 0), network_name(name.substr(0, kMaxDescriptorPayload)) {
    length = clampLength(network_name.size());
}

void DescriptorNetworkName::procesarDatos() {
    // The name is the payload bytes as they are, with no text decoding.
    network_name.assign(data.begin(), data.begin() + static_cast<long>(payloadSize()));
    keepReceivedUnlessRebuildMatches();
}

void DescriptorNetworkName::generateDataVector() {
    // A descriptor kept as received leaves data as it is; each subclass generateDataVector below
    // starts with this check.
    if (keep_received_) return;
    data.clear();
    data.reserve(length);
    data.insert(data.end(), network_name.begin(), network_name.end());
}

// -------------------------------------------------------------- Service list

DescriptorServiceList::DescriptorServiceList() : Descriptor(0x41, 0) {}

// Entries are 3 bytes each: service_id in two bytes, then service_type. A tail shorter than 3
// bytes is skipped: an 8-byte payload gives two entries, and the 6-byte rebuild then differs, so
// the received bytes are kept.
void DescriptorServiceList::procesarDatos() {
    services.clear();
    const size_t n = payloadSize();
    services.reserve(n / 3);
    for (size_t p = 0; p + 3 <= n; p += 3)
        services.push_back(service_list_inf{static_cast<unsigned short>(get16(data, p)),
                                            static_cast<unsigned char>(get8(data, p + 2))});
    keepReceivedUnlessRebuildMatches();
}

void DescriptorServiceList::generateDataVector() {
    if (keep_received_) return;
    // Sized once to 3 bytes per service and filled by index, so data does not grow inside the
    // loop.
    data.resize(3 * services.size());
    size_t at = 0;
    for (const auto& s : services) {
        data[at++] = static_cast<char>(s.service_id >> 8);
        data[at++] = static_cast<char>(s.service_id & 0xFFu);
        data[at++] = static_cast<char>(s.service_type);
    }
}

// ------------------------------------------------------------------ Satellite

DescriptorSatelliteDeliverySystem::DescriptorSatelliteDeliverySystem() : Descriptor(0x43, 11) {}

DescriptorSatelliteDeliverySystem::DescriptorSatelliteDeliverySystem(
    unsigned long f, unsigned short orbit, unsigned char we, unsigned char pol, unsigned char ro,
    unsigned char ms, unsigned char mt, unsigned long sr, unsigned char fec)
    : Descriptor(0x43, 11),
      frequency(f),
      orbital_position(orbit),
      west_east_flag(we),
      polarization(pol),
      roll_off(ro),
      modulation_system(ms),
      modulation_type(mt),
      symbol_rate(sr),
      FEC_inner(fec) {}

void DescriptorSatelliteDeliverySystem::procesarDatos() {
    // Under 11 bytes no field is read, and the fields keep whatever they held before.
    if (payloadSize() < 11) {
        keep_received_ = true;
        return;
    }
    // Frequency is the first three bytes. Byte 3 is not read and the rebuild writes it as zero, so
    // a received nonzero byte 3 keeps the descriptor as received.
    const unsigned long freqBcd = get24(data, 0);
    frequency = bcd2bin(freqBcd);
    VORNAL_LOG(LOG_DEBUG, "Frecuencia bcd %lu , frecuencia %lu", freqBcd, frequency);
    const unsigned long orbitBcd = get16(data, 4);
    orbital_position = static_cast<unsigned short>(bcd2bin(orbitBcd));
    VORNAL_LOG(LOG_DEBUG, "orbita bcd %lu , orbita %lu", orbitBcd,
           static_cast<unsigned long>(orbital_position));
    // Byte 6 holds west_east_flag in bit 7, polarization in bit 5, roll_off in bits 4-3,
    // modulation_system in bit 2 and modulation_type in bits 1-0. For example, 0xA5 gives 1, 1, 0,
    // 1 and 1.
    const unsigned b6 = get8(data, 6);
    west_east_flag = static_cast<unsigned char>(b6 >> 7);
    VORNAL_LOG(LOG_DEBUG, "west_east_flag %hhu", west_east_flag);
    polarization = static_cast<unsigned char>((b6 >> 5) & 0x01);
    VORNAL_LOG(LOG_DEBUG, "polaridad %hhu", polarization);
    roll_off = static_cast<unsigned char>((b6 >> 3) & 0x03);
    modulation_system = static_cast<unsigned char>((b6 >> 2) & 0x01);
    modulation_type = static_cast<unsigned char>(b6 & 0x03);
    const unsigned long srBcd = get24(data, 7);
    symbol_rate = bcd2bin(srBcd);
    VORNAL_LOG(LOG_DEBUG, "SymbolRate bcd %lu , Symbolrate %lu", srBcd, symbol_rate);
    // Only the low nibble of byte 10 is FEC_inner; the rebuild writes the high nibble as zero.
    FEC_inner = static_cast<unsigned char>(get8(data, 10) & 0x0F);
    keepReceivedUnlessRebuildMatches();
}

void DescriptorSatelliteDeliverySystem::generateDataVector() {
    if (keep_received_) return;
    data.clear();
    data.reserve(length);
    // Masking to 24 bits keeps the value inside the three bytes written.
    put24(data, bin2bcd(frequency) & 0xFFFFFF);
    put8(data, 0x00);
    put16(data, static_cast<unsigned>(bin2bcd(orbital_position) & 0xFFFF));
    put8(data, ((west_east_flag & 0x01u) << 7) | ((polarization & 0x01u) << 5) |
                   ((roll_off & 0x03u) << 3) | ((modulation_system & 0x01u) << 2) |
                   (modulation_type & 0x03u));
    put24(data, bin2bcd(symbol_rate) & 0xFFFFFF);
    put8(data, FEC_inner & 0x0Fu);
}

// ---------------------------------------------------------------------- Cable

DescriptorCableDeliverySystem::DescriptorCableDeliverySystem() : Descriptor(0x44, 11) {}

DescriptorCableDeliverySystem::DescriptorCableDeliverySystem(unsigned long f, unsigned long sr,
                                                             unsigned char mod, unsigned char outer,
                                                             unsigned char inner)
    : Descriptor(0x44, 11),
      frequency(f),
      symbol_rate(sr),
      modulation(mod),
      FEC_outer(outer),
      FEC_inner(inner) {}

void DescriptorCableDeliverySystem::procesarDatos() {
    if (payloadSize() < 11) {
        keep_received_ = true;
        return;
    }
    // Bytes 0-3 hold frequency, with the low nibble dropped by the shift; the rebuild shifts it
    // back with that nibble zero.
    frequency = bcd2bin(get32(data, 0) >> 4);
    // Byte 4 and the high nibble of byte 5 are not read. The rebuild writes them as 0xFF and 0xF,
    // so other received values keep the descriptor as received.
    FEC_outer = static_cast<unsigned char>(get8(data, 5) & 0x0F);
    modulation = static_cast<unsigned char>(get8(data, 6));
    const unsigned long srBcd = get24(data, 7);
    symbol_rate = bcd2bin(srBcd);
    FEC_inner = static_cast<unsigned char>(get8(data, 10) & 0x0F);
    VORNAL_LOG(LOG_DEBUG, "frecuencia %lu, symbolRate_bcd %lu", frequency, srBcd);
    keepReceivedUnlessRebuildMatches();
}

void DescriptorCableDeliverySystem::generateDataVector() {
    if (keep_received_) return;
    data.clear();
    data.reserve(length);
    put32(data, (bin2bcd(frequency) << 4) & 0xFFFFFFFFUL);
    put8(data, 0xFF);
    put8(data, 0xF0u | (FEC_outer & 0x0Fu));
    put8(data, modulation);
    put24(data, bin2bcd(symbol_rate) & 0xFFFFFF);
    put8(data, FEC_inner & 0x0Fu);
}

// -------------------------------------------------------------------- Service

DescriptorService::DescriptorService() : Descriptor(0x48, 3) {}

DescriptorService::DescriptorService(unsigned char type, const std::string& provider,
                                     const std::string& name)
    : Descriptor(0x48, 0),
      service_type(type),
      provider_charset(kUtf8Selector),
      service_provider_name(provider),
      name_charset(kUtf8Selector),
      service_name(name) {
    // Both texts take the UTF-8 selector and are fitted before length is set from them plus 5
    // bytes: type, two length bytes and two selectors.
    fitTexts();
    length = static_cast<unsigned char>(service_provider_name.size() + service_name.size() + 5);
}

// The provider is cut first, against the whole room; the name gets what the provider leaves. A
// 200-byte provider and an 80-byte name leave the name at most 50 bytes, fewer if a UTF-8 sequence
// straddles the cut.
void DescriptorService::fitTexts() {
    // type, two length bytes and two selector bytes leave 250 bytes of text.
    const size_t room = kMaxDescriptorPayload - 5;
    if (service_provider_name.size() > room) service_provider_name = cutUtf8(service_provider_name, room);
    if (service_provider_name.size() + service_name.size() > room)
        service_name = cutUtf8(service_name, room - service_provider_name.size());
}

void DescriptorService::setProvider(const std::string& provider) {
    // A changed text is built anew, whatever was received.
    service_provider_name = provider;
    fitTexts();
    provider_charset = kUtf8Selector;
    // Clearing keep_received_ makes the next generateDataVector write the new text instead of the
    // received bytes; length is then recomputed from both texts.
    keep_received_ = false;
    length = static_cast<unsigned char>(service_provider_name.size() + service_name.size() + 5);
}

void DescriptorService::setName(const std::string& name) {
    // A changed text is built anew, whatever was received.
    service_name = name;
    fitTexts();
    name_charset = kUtf8Selector;
    // Same order as setProvider: fit, selector, flag, then length from both texts.
    keep_received_ = false;
    length = static_cast<unsigned char>(service_provider_name.size() + service_name.size() + 5);
}

void DescriptorService::procesarDatos() {
    const size_t n = payloadSize();
    // type, then two fields each of a length byte and that many bytes.
    if (n < 3) {
        keep_received_ = true;
        // texts_decoded_ false means the two text fields were not filled from this payload and
        // hold their earlier values.
        texts_decoded_ = false;
        return;
    }
    // Byte 1 is the provider length, and the check below also needs the name's length byte
    // present. With n 10 and a provider length of 4, the name length sits at byte 6, allowing a
    // name of up to 3 bytes.
    const size_t providerLen = get8(data, 1);
    if (2 + providerLen + 1 > n) {
        keep_received_ = true;
        texts_decoded_ = false;
        return;
    }
    const size_t nameAt = 2 + providerLen;
    const size_t nameLen = get8(data, nameAt);
    if (nameAt + 1 + nameLen > n) {
        keep_received_ = true;
        texts_decoded_ = false;
        return;
    }
    // Reset here; the rebuild check at the end sets the final value.
    keep_received_ = false;
    texts_decoded_ = true;
    service_type = static_cast<unsigned char>(get8(data, 0));
    service_provider_name =
        DVB_text_decode(std::string(data.begin() + 2, data.begin() + 2 + static_cast<long>(providerLen)));
    service_name = DVB_text_decode(std::string(data.begin() + static_cast<long>(nameAt) + 1,
                                               data.begin() + static_cast<long>(nameAt + 1 + nameLen)));
    provider_charset = kUtf8Selector;
    name_charset = kUtf8Selector;
    // The decoded texts are fitted to the room as if they were about to be written.
    fitTexts();
    // The texts are now UTF-8: the received bytes and length stay as they
    // were unless the rebuild gives them back exactly (a table written back
    // from a template carries the descriptor as received).
    keepReceivedUnlessRebuildMatches();
}

void DescriptorService::generateDataVector() {
    if (keep_received_) return;
    data.clear();
    data.reserve(length);
    put8(data, service_type);
    // Each length byte counts the selector as well as the text, hence the +1.
    put8(data, static_cast<unsigned>(service_provider_name.size() + 1));
    put8(data, provider_charset);
    data.insert(data.end(), service_provider_name.begin(), service_provider_name.end());
    put8(data, static_cast<unsigned>(service_name.size() + 1));
    put8(data, name_charset);
    data.insert(data.end(), service_name.begin(), service_name.end());
}

// -------------------------------------------------------------------- Linkage

DescriptorLinkage::DescriptorLinkage() : Descriptor(0x4A, 7) {}

// The base class is initialised before the members, so priv.size() is read before priv is moved
// into private_data.
DescriptorLinkage::DescriptorLinkage(unsigned short tsid, unsigned short onid, unsigned short sid,
                                     unsigned char type, std::vector<char> priv)
    : Descriptor(0x4A, clampLength(7 + priv.size())),
      transport_stream_id(tsid),
      original_network_id(onid),
      service_id(sid),
      linkage_type(type),
      private_data(std::move(priv)) {
    // private_data is cut to what fits after the 7 fixed bytes, matching the clamped length.
    if (private_data.size() > kMaxDescriptorPayload - 7) private_data.resize(kMaxDescriptorPayload - 7);
}

void DescriptorLinkage::procesarDatos() {
    const size_t n = payloadSize();
    if (n < 7) {
        keep_received_ = true;
        return;
    }
    // Bytes 0-5 are the three 16-bit ids and byte 6 is the linkage type; everything after byte 6
    // is private data.
    transport_stream_id = static_cast<unsigned short>(get16(data, 0));
    original_network_id = static_cast<unsigned short>(get16(data, 2));
    service_id = static_cast<unsigned short>(get16(data, 4));
    linkage_type = static_cast<unsigned char>(get8(data, 6));
    private_data.assign(data.begin() + 7, data.begin() + static_cast<long>(n));
    keepReceivedUnlessRebuildMatches();
}

void DescriptorLinkage::generateDataVector() {
    if (keep_received_) return;
    data.clear();
    data.reserve(length);
    put16(data, transport_stream_id);
    put16(data, original_network_id);
    put16(data, service_id);
    put8(data, linkage_type);
    data.insert(data.end(), private_data.begin(), private_data.end());
}

// ---------------------------------------------------------- Local time offset

DescriptorLocalTimeOffset::DescriptorLocalTimeOffset() : Descriptor(0x58, 0) {}

bool DescriptorLocalTimeOffset::addNewTimeOffset(const offset_info& offset) {
    // Entries are 13 bytes each, so an empty descriptor takes at most 19 of them: 19 times 13 is
    // 247, and a 20th would make 260, over the 255-byte payload.
    if (length + 13u > kMaxDescriptorPayload) return false;
    offsets.push_back(offset);
    length = static_cast<unsigned char>(length + 13);
    return true;
}

void DescriptorLocalTimeOffset::procesarDatos() {
    offsets.clear();
    const size_t n = payloadSize();
    // A length under 13 gives no entries. Otherwise entries are read in 13-byte steps up to
    // payloadSize, and a shorter tail is skipped.
    if (length >= 13) {
        for (size_t p = 0; p + 13 <= n; p += 13) {
            offset_info o;
            o.country_code.assign(data.begin() + static_cast<long>(p),
                                  data.begin() + static_cast<long>(p + 3));
            // Byte 3 of an entry holds country_region_id in bits 7-2 and the polarity in bit 0.
            // Bit 1 is not read, and the rebuild sets it.
            const unsigned b3 = get8(data, p + 3);
            o.country_region_id = static_cast<unsigned char>(b3 >> 2);
            o.local_time_offset_polarity = static_cast<unsigned char>(b3 & 0x01);
            o.local_time_offset = static_cast<unsigned short>(get16(data, p + 4));
            // time_of_change is the 40 bits at bytes 6-10 of the entry; next_time_offset is bytes
            // 11-12.
            o.time_of_change = get40(data, p + 6);
            o.next_time_offset = static_cast<unsigned short>(get16(data, p + 11));
            offsets.push_back(o);
        }
    }
    keepReceivedUnlessRebuildMatches();
}

void DescriptorLocalTimeOffset::generateDataVector() {
    if (keep_received_) return;
    data.clear();
    data.reserve(length);
    for (const auto& o : offsets) {
        // A country code shorter than 3 characters is padded with spaces; a longer one is cut to
        // 3.
        for (size_t i = 0; i < 3; ++i) put8(data, i < o.country_code.size() ? o.country_code[i] : ' ');
        put8(data, ((o.country_region_id & 0x3Fu) << 2) | 0x02u | (o.local_time_offset_polarity & 0x01u));
        put16(data, o.local_time_offset);
        put40(data, o.time_of_change & 0xFFFFFFFFFFULL);
        put16(data, o.next_time_offset);
    }
}

// ---------------------------------------------------------------- Terrestrial

DescriptorTerrestrialDeliverySystem::DescriptorTerrestrialDeliverySystem() : Descriptor(0x5A, 11) {}

DescriptorTerrestrialDeliverySystem::DescriptorTerrestrialDeliverySystem(
    unsigned long cf, unsigned char bw, unsigned char prio, unsigned char ts, unsigned char mpe,
    unsigned char cons, unsigned char hier, unsigned char hp, unsigned char lp, unsigned char gi,
    unsigned char tm, unsigned char off)
    : Descriptor(0x5A, 11),
      centre_frequency(cf),
      bandwidth(bw),
      priority(prio),
      time_slicing_indicator(ts),
      MPE_FEC_indicator(mpe),
      constellation(cons),
      hierarchy_information(hier),
      code_rate_HP_stream(hp),
      code_rate_LP_stream(lp),
      guard_interval(gi),
      transmission_mode(tm),
      other_frequency_flag(off) {}

void DescriptorTerrestrialDeliverySystem::procesarDatos() {
    if (payloadSize() < 11) {
        keep_received_ = true;
        return;
    }
    const unsigned long raw = get32(data, 0);
    // The all-ones value passes through unchanged; any other value is divided by 100 and the
    // rebuild multiplies it back. So 474000010 reads as 4740000 and rebuilds as 474000000, which
    // differs and keeps the descriptor as received.
    centre_frequency = raw == 0xFFFFFFFFUL ? 0xFFFFFFFFUL : raw / 100;
    VORNAL_LOG(LOG_DEBUG, "frecuencia %lu", centre_frequency);
    const unsigned b4 = get8(data, 4), b5 = get8(data, 5), b6 = get8(data, 6);
    // Byte 4 carries bandwidth in bits 7-5, then the three flags in bits 4, 3 and 2. Its low two
    // bits are not read, and the rebuild sets both.
    bandwidth = static_cast<unsigned char>(b4 >> 5);
    priority = static_cast<unsigned char>((b4 >> 4) & 1);
    time_slicing_indicator = static_cast<unsigned char>((b4 >> 3) & 1);
    MPE_FEC_indicator = static_cast<unsigned char>((b4 >> 2) & 1);
    constellation = static_cast<unsigned char>(b5 >> 6);
    hierarchy_information = static_cast<unsigned char>((b5 >> 3) & 7);
    code_rate_HP_stream = static_cast<unsigned char>(b5 & 7);
    code_rate_LP_stream = static_cast<unsigned char>(b6 >> 5);
    guard_interval = static_cast<unsigned char>((b6 >> 3) & 3);
    transmission_mode = static_cast<unsigned char>((b6 >> 1) & 3);
    // Bytes 7-10 are not read, and the rebuild writes them all as 0xFF.
    other_frequency_flag = static_cast<unsigned char>(b6 & 1);
    keepReceivedUnlessRebuildMatches();
}

void DescriptorTerrestrialDeliverySystem::generateDataVector() {
    if (keep_received_) return;
    data.clear();
    data.reserve(length);
    if ((centre_frequency & 0xFFFFFFFFUL) == 0xFFFFFFFFUL)
        put32(data, 0xFFFFFFFFUL);
    else
        put32(data, static_cast<unsigned long>((static_cast<unsigned long long>(centre_frequency) * 100) &
                                               0xFFFFFFFFULL));
    put8(data, ((bandwidth & 7u) << 5) | ((priority & 1u) << 4) | ((time_slicing_indicator & 1u) << 3) |
                   ((MPE_FEC_indicator & 1u) << 2) | 0x03u);
    put8(data, ((constellation & 3u) << 6) | ((hierarchy_information & 7u) << 3) | (code_rate_HP_stream & 7u));
    put8(data, ((code_rate_LP_stream & 7u) << 5) | ((guard_interval & 3u) << 3) |
                   ((transmission_mode & 3u) << 1) | (other_frequency_flag & 1u));
    put32(data, 0xFFFFFFFFUL);
}

// ---------------------------------------------------- Private data specifier

DescriptorPrivateDataSpecifier::DescriptorPrivateDataSpecifier() : Descriptor(0x5F, 4) {}
DescriptorPrivateDataSpecifier::DescriptorPrivateDataSpecifier(unsigned long value)
    : Descriptor(0x5F, 4), private_data_specifier(value) {}

void DescriptorPrivateDataSpecifier::procesarDatos() {
    if (payloadSize() < 4) {
        keep_received_ = true;
        return;
    }
    // The specifier is the first four bytes; any bytes after them make the rebuild differ.
    private_data_specifier = get32(data, 0);
    keepReceivedUnlessRebuildMatches();
}

void DescriptorPrivateDataSpecifier::generateDataVector() {
    if (keep_received_) return;
    data.clear();
    data.reserve(length);
    put32(data, private_data_specifier & 0xFFFFFFFFUL);
}

// ------------------------------------------------------------------------ LCN

DescriptorLCN::DescriptorLCN() : Descriptor(0x83, 0), lcn_format(1) {}

// Format 3 starts with its 6 header bytes counted in length; other formats start at 0.
DescriptorLCN::DescriptorLCN(unsigned short format)
    : Descriptor(format == 3 ? 0x87 : 0x83, format == 3 ? 6 : 0), lcn_format(format) {}

void DescriptorLCN::procesarDatos() {
    services.clear();
    const size_t n = payloadSize();
    size_t p = 0;
    if (lcn_format == 3) {
        if (n < 6) {
            keep_received_ = true;
            return;
        }
        // The format 3 header is bytes 0 and 1, a name of byte 1's count, three bytes and one more
        // byte. Entries therefore begin at 6 plus byte 1; a byte 1 of 4 starts them at 10.
        p = 6 + get8(data, 1);
    }
    // Formats 2 and 3 take six LCN bits from byte 2 and other formats two; bit 7 is the visible
    // flag either way.
    const bool wide = lcn_format == 2 || lcn_format == 3;
    services.reserve(n / 4);
    // Entries are 4 bytes each; a shorter tail is skipped.
    for (; p + 4 <= n; p += 4) {
        const unsigned b2 = get8(data, p + 2);
        service_info s;
        s.service_id = static_cast<unsigned short>(get16(data, p));
        s.visible_service_flag = static_cast<unsigned char>(b2 >> 7);
        s.logical_channel_number =
            static_cast<unsigned short>(((b2 & (wide ? 0x3Fu : 0x03u)) << 8) | get8(data, p + 3));
        services.push_back(s);
    }
    keepReceivedUnlessRebuildMatches();
}

void DescriptorLCN::generateDataVector() {
    if (keep_received_) return;
    data.clear();
    // With no services the payload is empty, without even the format 3 header.
    if (services.empty()) return;
    data.reserve(length);
    if (lcn_format == 3) {
        put8(data, 0x00);  // channel list id
        put8(data, 0x00);  // no channel list name
        put8(data, '9');
        put8(data, '0');
        put8(data, '0');
        // Byte 5 carries length less the 6 header bytes.
        put8(data, static_cast<unsigned>(length - 6));
    }
    const bool wide = lcn_format == 2 || lcn_format == 3;
    size_t at = data.size();
    // Room for the entries is made once, after any header, and filled by index.
    data.resize(at + 4 * services.size());
    for (const auto& s : services) {
        const unsigned flag = (s.visible_service_flag & 1u) << 7;
        // Wide entries set bit 6 and carry six LCN bits: service 0x1234, visible, LCN 0x105 gives
        // 12 34 C1 05. Narrow entries set bits 6-2 and OR in the LCN's bits 10-8.
        const unsigned high = wide ? flag | 0x40u | ((s.logical_channel_number >> 8) & 0x3Fu)
                                   : flag | 0x7Cu | ((s.logical_channel_number >> 8) & 0x07u);
        data[at++] = static_cast<char>(s.service_id >> 8);
        data[at++] = static_cast<char>(s.service_id & 0xFFu);
        data[at++] = static_cast<char>(high);
        data[at++] = static_cast<char>(s.logical_channel_number & 0xFFu);
    }
}

}  // namespace vornal
