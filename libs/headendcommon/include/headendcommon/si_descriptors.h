#pragma once
// DVB SI descriptors: a tag, a length and a payload.  Each kind below can
// parse its payload into typed fields (procesarDatos) and build it again from
// them (generateDataVector).  Descriptors of other tags are plain Descriptor
// objects whose bytes pass through unchanged.
//
// A parsed payload that the kind's fields cannot hold exactly (a payload too
// short for its layout, trailing bytes, bits the fields drop) is kept as it
// was received: later builds leave it untouched, so a template's descriptor
// is never written back shorter or different from what was on air.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vornal {

// Largest payload one descriptor can carry (its length is one byte).
constexpr unsigned kMaxDescriptorPayload = 255;

class Descriptor {
public:
    unsigned char tag;
    unsigned char length;    // payload bytes the section writers put behind tag and length
    std::vector<char> data;  // the payload only

    Descriptor();
    explicit Descriptor(unsigned char tag);
    Descriptor(unsigned char tag, unsigned char length);
    virtual ~Descriptor();

    // Parses data into the kind's fields (the base does nothing).
    virtual void procesarDatos();
    // Rebuilds data from the kind's fields (the base does nothing).
    virtual void generateDataVector();

    // Debug dump of tag, length and payload bytes.
    void printDescriptor() const;

    // True when the last parse could not be represented by the fields and the
    // received payload is kept as it is.
    bool keepsReceivedPayload() const { return keep_received_; }

    // A default-constructed object of the kind for the tag (a plain
    // Descriptor for unknown tags); tag, length and data are not set.
    static std::shared_ptr<Descriptor> getPtrDescriptorType(unsigned short tag);

protected:
    // Runs after a kind's parse: builds the payload again from the parsed
    // fields and keeps the received one when the two differ.
    void keepReceivedUnlessRebuildMatches();
    // Payload bytes a parse may read: min(length, data.size()).
    size_t payloadSize() const;

    bool keep_received_ = false;
};

struct service_list_inf {
    unsigned short service_id = 0;
    unsigned char service_type = 0;
};

struct service_info {
    unsigned short service_id = 0;
    unsigned char visible_service_flag = 0;
    unsigned short logical_channel_number = 0;
};

struct offset_info {
    std::string country_code;
    unsigned char country_region_id = 0;
    unsigned char local_time_offset_polarity = 0;
    unsigned short local_time_offset = 0;      // BCD hhmm
    unsigned long long time_of_change = 0;     // 40-bit MJD + BCD hhmmss
    unsigned short next_time_offset = 0;       // BCD hhmm
};

class DescriptorNetworkName : public Descriptor {
public:
    std::string network_name;

    DescriptorNetworkName();
    // Names longer than one descriptor's payload are cut to 255 bytes.
    explicit DescriptorNetworkName(const std::string& name);
    void procesarDatos() override;
    void generateDataVector() override;
};

class DescriptorServiceList : public Descriptor {
public:
    std::vector<service_list_inf> services;

    DescriptorServiceList();
    // Appends an entry (length += 3).  false, and nothing appended, when the
    // entry would take the payload past 255 bytes.  Inline: a NIT adds its
    // services one by one.
    bool addNewService(unsigned short service_id, unsigned char service_type) {
        if (length + 3u > kMaxDescriptorPayload) return false;
        // Room for a full descriptor at once unless the caller reserved it.
        if (services.capacity() == 0) services.reserve(kMaxDescriptorPayload / 3);
        // Filled in place: an entry built aside and copied in is written in
        // parts and read back whole, which the processor cannot forward.
        service_list_inf& s = services.emplace_back();
        s.service_id = service_id;
        s.service_type = service_type;
        length = static_cast<unsigned char>(length + 3);
        return true;
    }
    // Entries one descriptor can still take.
    size_t room() const { return (kMaxDescriptorPayload - length) / 3; }
    void procesarDatos() override;
    void generateDataVector() override;
};

class DescriptorSatelliteDeliverySystem : public Descriptor {
public:
    unsigned long frequency = 0;          // MHz
    unsigned short orbital_position = 0;  // tenths of a degree
    unsigned char west_east_flag = 0;
    unsigned char polarization = 0;
    unsigned char roll_off = 0;
    unsigned char modulation_system = 0;
    unsigned char modulation_type = 0;
    unsigned long symbol_rate = 0;        // ksymbol/s
    unsigned char FEC_inner = 0;

    DescriptorSatelliteDeliverySystem();
    DescriptorSatelliteDeliverySystem(unsigned long frequency, unsigned short orbital_position,
                                      unsigned char west_east_flag, unsigned char polarization,
                                      unsigned char roll_off, unsigned char modulation_system,
                                      unsigned char modulation_type, unsigned long symbol_rate,
                                      unsigned char FEC_inner);
    void procesarDatos() override;
    void generateDataVector() override;
};

class DescriptorCableDeliverySystem : public Descriptor {
public:
    unsigned long frequency = 0;    // kHz
    unsigned long symbol_rate = 0;  // ksymbol/s
    unsigned char modulation = 0;
    unsigned char FEC_outer = 0;
    unsigned char FEC_inner = 15;

    DescriptorCableDeliverySystem();
    DescriptorCableDeliverySystem(unsigned long frequency, unsigned long symbol_rate,
                                  unsigned char modulation, unsigned char FEC_outer,
                                  unsigned char FEC_inner);
    void procesarDatos() override;
    void generateDataVector() override;
};

class DescriptorService : public Descriptor {
public:
    unsigned char service_type = 0;
    unsigned char provider_charset = 0;
    std::string service_provider_name;
    unsigned char name_charset = 0;
    std::string service_name;

    DescriptorService();
    // Both texts UTF-8 (charset selector 0x15).  Texts that would take the
    // payload past 255 bytes are cut at a character boundary, the name first.
    DescriptorService(unsigned char service_type, const std::string& provider,
                      const std::string& name);
    void setProvider(const std::string& provider);
    void setName(const std::string& name);
    void procesarDatos() override;
    void generateDataVector() override;

    // True unless the last parse failed: the fields hold the texts (decoded
    // to UTF-8) even when the payload is kept as received.
    bool textsDecoded() const { return texts_decoded_; }

private:
    void fitTexts();
    bool texts_decoded_ = true;
};

class DescriptorLinkage : public Descriptor {
public:
    unsigned short transport_stream_id = 0;
    unsigned short original_network_id = 0;
    unsigned short service_id = 0;
    unsigned char linkage_type = 0;
    std::vector<char> private_data;

    DescriptorLinkage();
    DescriptorLinkage(unsigned short transport_stream_id, unsigned short original_network_id,
                      unsigned short service_id, unsigned char linkage_type,
                      std::vector<char> private_data);
    void procesarDatos() override;
    void generateDataVector() override;
};

class DescriptorLocalTimeOffset : public Descriptor {
public:
    std::vector<offset_info> offsets;

    DescriptorLocalTimeOffset();
    // Appends a copy (length += 13).  false, and nothing appended, when the
    // entry would take the payload past 255 bytes.
    bool addNewTimeOffset(const offset_info& offset);
    void procesarDatos() override;
    void generateDataVector() override;
};

class DescriptorTerrestrialDeliverySystem : public Descriptor {
public:
    // kHz; 0xFFFFFFFF is written as all ones (frequency not signalled).
    unsigned long centre_frequency = 0;
    unsigned char bandwidth = 0;
    unsigned char priority = 0;
    unsigned char time_slicing_indicator = 0;
    unsigned char MPE_FEC_indicator = 0;
    unsigned char constellation = 0;
    unsigned char hierarchy_information = 0;
    unsigned char code_rate_HP_stream = 0;
    unsigned char code_rate_LP_stream = 0;
    unsigned char guard_interval = 0;
    unsigned char transmission_mode = 0;
    unsigned char other_frequency_flag = 0;

    DescriptorTerrestrialDeliverySystem();
    DescriptorTerrestrialDeliverySystem(unsigned long centre_frequency, unsigned char bandwidth,
                                        unsigned char priority, unsigned char time_slicing_indicator,
                                        unsigned char MPE_FEC_indicator, unsigned char constellation,
                                        unsigned char hierarchy_information,
                                        unsigned char code_rate_HP_stream,
                                        unsigned char code_rate_LP_stream,
                                        unsigned char guard_interval, unsigned char transmission_mode,
                                        unsigned char other_frequency_flag);
    void procesarDatos() override;
    void generateDataVector() override;
};

class DescriptorPrivateDataSpecifier : public Descriptor {
public:
    unsigned long private_data_specifier = 0;

    DescriptorPrivateDataSpecifier();
    explicit DescriptorPrivateDataSpecifier(unsigned long value);
    void procesarDatos() override;
    void generateDataVector() override;
};

// Logical channel numbers.  Format 3: tag 0x87, a channel-list head and
// 14-bit numbers; format 2: tag 0x83 with 14-bit numbers; any other format:
// tag 0x83 with 10-bit numbers.
class DescriptorLCN : public Descriptor {
public:
    unsigned short lcn_format = 1;
    std::vector<service_info> services;

    DescriptorLCN();
    explicit DescriptorLCN(unsigned short format);
    // true when the entry was appended (length += 4).  Numbers up to 1022 are
    // taken in every format, 1023 to 16382 only in format 3, 16383 and above
    // never; an entry that would take the payload past 255 bytes is refused.
    bool addNewService(unsigned short service_id, unsigned char visible_service_flag, unsigned short lcn) {
        if (lcn >= 16383) return false;
        if (lcn > 1022 && lcn_format != 3) return false;
        if (!hasRoom()) return false;
        if (services.capacity() == 0) services.reserve(kMaxDescriptorPayload / 4);
        service_info& s = services.emplace_back();  // in place, as in the service list
        s.service_id = service_id;
        s.visible_service_flag = visible_service_flag;
        s.logical_channel_number = lcn;
        length = static_cast<unsigned char>(length + 4);
        return true;
    }
    // true when one more entry still fits in the payload.
    bool hasRoom() const { return length + 4u <= kMaxDescriptorPayload; }
    // Entries one descriptor can still take.
    size_t room() const { return (kMaxDescriptorPayload - length) / 4; }
    void procesarDatos() override;
    void generateDataVector() override;
};

}  // namespace vornal
