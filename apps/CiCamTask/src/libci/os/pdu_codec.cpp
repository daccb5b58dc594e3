// Encoders and decoders of the EN 50221 transport, session and application
// PDUs.  Decoders read only within the bytes they are given.
#include <cerrno>
#include <cstring>

#include "ci_msg.h"

// 0x1234 is written as 0x12, then 0x34.
void put_u16_be(uint16_t value, uint8_t* out) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value & 0xFF);
}

namespace {

// Writes an ASN.1-style length field; its size.
int put_length(uint32_t length, uint8_t* out) {
    // 127 takes one byte, 200 becomes 0x81 0xC8, and 300 becomes 0x82 0x01 0x2C. Only 16 bits are
    // written, so lengths must stay at or below 0xFFFF.
    if (length < 0x80) {
        out[0] = static_cast<uint8_t>(length);
        return 1;
    }
    if (length < 0x100) {
        out[0] = 0x81;
        out[1] = static_cast<uint8_t>(length);
        return 2;
    }
    out[0] = 0x82;
    put_u16_be(static_cast<uint16_t>(length), out + 1);
    return 3;
}

uint16_t get_u16_be(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

// out needs room for the tag, up to three length bytes, the tcid and length - 1 data bytes.
int tpdu_encode(uint8_t tag, uint8_t tcid, const uint8_t* data, uint32_t length, uint8_t* out) {
    switch (tag) {
    case T_NEW_T_C:
    case T_T_C_ERROR:
        out[0] = tag;
        out[1] = 0x02;
        out[2] = tcid;
        out[3] = data != nullptr ? data[0] : 0;
        return 4;
    case T_DATA_LAST:
    case T_DATA_MORE: {
        // A length of 0 becomes 1, so an empty data TPDU still carries its tcid. With length 3 and
        // data {a, b} it writes A0 03 tcid a b and returns 3 + 3 - 1 = 5.
        if (length == 0) length = 1;
        int n = 0;
        out[n++] = tag;
        n += put_length(length, out + n);
        out[n++] = tcid;
        if (length > 1) std::memcpy(out + n, data, length - 1);
        return n + static_cast<int>(length) - 1;
    }
    case T_POLL:
        out[0] = T_DATA_LAST;
        out[1] = 0x01;
        out[2] = tcid;
        return 3;
    // The other tags go out as tag, length 1 and tcid, with nothing after the tcid.
    default:
        out[0] = tag;
        out[1] = 0x01;
        out[2] = tcid;
        return 3;
    }
}

int tpdu_length_decode(const uint8_t* bytes, size_t size, uint32_t* value, uint32_t* fieldSize) {
    // Returns 1 in every accepted form; the field size comes back separately. 0x80, or 0x83 and
    // above, gives -1.
    if (size < 1) return -1;
    if (bytes[0] < 0x80) {
        *value = bytes[0];
        *fieldSize = 1;
        return 1;
    }
    if (bytes[0] == 0x81 && size >= 2) {
        *value = bytes[1];
        *fieldSize = 2;
        return 1;
    }
    if (bytes[0] == 0x82 && size >= 3) {
        *value = get_u16_be(bytes + 1);
        *fieldSize = 3;
        return 1;
    }
    return -1;
}

// For A0 03 01 x y with tcid 1: field 1, length 3, total 5, data points at x and arg->length is 2.
int tpdu_decode(const uint8_t* bytes, size_t size, uint8_t tcid, uint8_t* tag, tpdu_arg* arg) {
    *arg = tpdu_arg{};
    if (size < 2) return -1;
    *tag = bytes[0];
    uint32_t length = 0, field = 0;
    if (tpdu_length_decode(bytes + 1, size - 1, &length, &field) < 0) return -1;
    const size_t total = 1 + field + length;
    // Length 0 has no room for the tcid.
    if (length < 1) return -1;  // no room for the tcid
    // Checked before the tcid is read, so no read goes past size.
    if (total > size) return -E2BIG;
    if (bytes[1 + field] != tcid) return -ENOENT;
    const uint8_t* after = bytes + 1 + field + 1;
    switch (*tag) {
    case T_SB:
        // T_SB needs the status byte after the tcid; its bit 7 sets dataAvailable.
        if (length < 2) return -1;
        arg->dataAvailable = (after[0] & 0x80) != 0 ? 1 : 0;
        break;
    case T_C_T_C_REPLY:
    case T_DELETE_T_C:
    case T_D_T_C_REPLY:
    case T_REQUEST_T_C:
        break;
    case T_DATA_LAST:
    case T_DATA_MORE:
        arg->data = after;
        arg->length = length - 1;
        break;
    // T_RCV, T_CREATE_T_C, T_NEW_T_C, T_T_C_ERROR, T_POLL and unknown tags all give -ESRCH.
    default:
        return -ESRCH;
    }
    return static_cast<int>(total);
}

// out needs room for the fixed form, or for 4 bytes plus apduLength in the default case.
int spdu_encode(uint8_t tag, uint16_t ssnb, const spdu_arg& arg, uint8_t* out) {
    switch (tag) {
    case ST_OPEN_SESSION_RESPONSE:
        out[0] = tag;
        out[1] = 0x07;
        out[2] = arg.status;
        std::memcpy(out + 3, arg.resource, 4);
        put_u16_be(ssnb, out + 7);
        return 9;
    case ST_CREATE_SESSION:
        out[0] = tag;
        out[1] = 0x06;
        std::memcpy(out + 2, arg.resource, 4);
        put_u16_be(ssnb, out + 6);
        return 8;
    case ST_CLOSE_SESSION_REQUEST:
        out[0] = tag;
        out[1] = 0x02;
        put_u16_be(ssnb, out + 2);
        return 4;
    case ST_CLOSE_SESSION_RESPONSE:
        out[0] = tag;
        out[1] = 0x03;
        out[2] = arg.status;
        put_u16_be(ssnb, out + 3);
        return 5;
    // The default case writes tag, 2 and the session number, followed by the APDU; its length byte
    // counts only the session number.
    default:
        out[0] = tag;
        out[1] = 0x02;
        put_u16_be(ssnb, out + 2);
        if (arg.apduLength > 0) std::memcpy(out + 4, arg.apdu, arg.apduLength);
        return static_cast<int>(arg.apduLength) + 4;
    }
}

int spdu_decode(const uint8_t* bytes, size_t total, uint8_t* tag, uint16_t* ssnb, spdu_arg* arg) {
    *arg = spdu_arg{};
    *ssnb = 0;
    if (total < 2) return -ESRCH;
    *tag = bytes[0];
    const uint8_t lengthByte = bytes[1];
    // The declared body must fit inside total before any field is read.
    if (static_cast<size_t>(lengthByte) + 2 > total) return -ESRCH;
    if (*tag < ST_SESSION_NUMBER || *tag > ST_CLOSE_SESSION_RESPONSE) return -1;
    static const uint8_t expected[7] = {2, 4, 7, 6, 7, 2, 3};
    // Indexed by tag - 0x90, so 0x94 must carry 7; any other length byte gives -ENOENT.
    if (lengthByte != expected[*tag - ST_SESSION_NUMBER]) return -ENOENT;
    switch (*tag) {
    case ST_SESSION_NUMBER:
        *ssnb = get_u16_be(bytes + 2);
        arg->ssnb = *ssnb;
        arg->apdu = bytes + 4;
        // Everything after the 4 header bytes is taken as the APDU, beyond the 2 bytes the length
        // byte counts.
        arg->apduLength = static_cast<uint32_t>(total - 4);
        break;
    case ST_OPEN_SESSION_REQUEST:
        std::memcpy(arg->resource, bytes + 2, 4);
        break;
    case ST_CREATE_SESSION_RESPONSE:
        arg->status = bytes[2];
        std::memcpy(arg->resource, bytes + 3, 4);
        *ssnb = get_u16_be(bytes + 7);
        arg->ssnb = *ssnb;
        break;
    case ST_CLOSE_SESSION_REQUEST:
        *ssnb = get_u16_be(bytes + 2);
        arg->ssnb = *ssnb;
        break;
    case ST_CLOSE_SESSION_RESPONSE:
        arg->status = bytes[2];
        *ssnb = get_u16_be(bytes + 3);
        arg->ssnb = *ssnb;
        break;
    // Reached by 0x92 and 0x93, which pass the length check.
    default:  // open_session_response and create_session go to the module only
        return -ENOENT;
    }
    return static_cast<int>(total);
}

// Returns the offset of the body: 82 01 00 gives value 256 and offset 3. Another first byte of
// 0x80 or above gives offset 1 with value 0.
int apdu_length_decode(const uint8_t* bytes, size_t size, uint32_t* value) {
    *value = 0;
    if (size < 1) return -1;
    if (bytes[0] < 0x80) {
        *value = bytes[0];
        return 1;
    }
    if (bytes[0] == 0x81) {
        if (size < 2) return -1;
        *value = bytes[1];
        return 2;
    }
    if (bytes[0] == 0x82) {
        if (size < 3) return -1;
        *value = get_u16_be(bytes + 1);
        return 3;
    }
    return 1;
}
