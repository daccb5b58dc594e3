#pragma once
// The inter-layer message of the EN 50221 stack, its catalogue of types, the
// five layer queues with their send and receive operations, and the codecs of
// the transport, session and application PDUs.
#include <cstddef>
#include <cstdint>
#include <cstring>

// Layer numbers: queue numbers and the nibbles of the address byte.
enum ci_layer : uint8_t {
    LAYER_DRIVER = 0,
    LAYER_PHYSICAL = 1,
    LAYER_LINK = 2,
    LAYER_TRANSPORT = 3,
    LAYER_SESSION = 4,
    LAYER_RM = 5,
    LAYER_APPLICATION = 6,
};

constexpr uint8_t ci_addr(uint8_t from, uint8_t to) { return static_cast<uint8_t>((from << 4) | to); }

// Message types.
enum ci_msg_type : uint8_t {
    DRV_CONNECT = 0x01,
    DRV_DATA = 0x02,
    DRV_ERROR = 0x03,
    DRV_REMOVED = 0x04,
    DRV_STOPPED = 0x05,
    PH_CONNECT = 0x11,
    PH_DISCONNECT = 0x12,
    PH_DATA = 0x13,
    PH_ERROR = 0x14,
    PH_SENT = 0x15,
    LN_CONNECTED = 0x21,
    LN_DISCONNECTED = 0x22,
    LN_TPDU = 0x23,
    TR_TC_CREATED = 0x31,
    TR_DELETE_TC = 0x32,
    TR_TC_DELETED = 0x33,
    TR_SPDU = 0x34,
    SS_TC_CREATED = 0x41,
    SS_OPEN_REQ = 0x42,
    SS_OPEN_RSP = 0x43,
    SS_OPENED = 0x44,
    SS_APDU = 0x45,
    SS_CLOSE = 0x46,
    SS_CLOSED = 0x47,
    SS_DELETE_TC = 0x48,
    SS_TC_DELETED = 0x49,
    APP_CAPMT = 0x51,
};

// Bodies that carry a PDU block (heap, owned by whoever holds the message).
#pragma pack(push, 1)
struct ci_lpdu_body {
    uint8_t slot_id;
    uint16_t len;
    uint8_t* plpdu;
};
struct ci_tpdu_body {
    uint8_t slot_id;
    uint8_t tcid;
    uint16_t len;
    uint8_t* ptpdu;
};
struct ci_spdu_body {
    uint8_t tcid;
    uint8_t* pspdu;
    uint16_t len;
};
struct ci_apdu_body {
    uint16_t ssnb;
    uint8_t* papdu;
    uint16_t len;
};
struct ci_capmt_body {
    uint16_t ssnb;
    uint16_t len;
    uint8_t* pcapmt;
};
struct ci_connect_body {
    uint8_t slot_id;
    uint8_t status;
    uint16_t size;
};
#pragma pack(pop)

constexpr size_t CI_MSG_BODY_MAX = sizeof(ci_tpdu_body) > sizeof(ci_apdu_body) ? sizeof(ci_tpdu_body)
                                                                                 : sizeof(ci_apdu_body);

#pragma pack(push, 1)
struct ci_msg {
    uint8_t addr;
    uint8_t type;
    uint16_t len;
    uint8_t body[CI_MSG_BODY_MAX];
};
#pragma pack(pop)

constexpr size_t CI_MSG_HEADER = 4;

// A message with a body copied from a value.
template <typename Body>
ci_msg ci_make(uint8_t addr, uint8_t type, const Body& body) {
    static_assert(sizeof(Body) <= CI_MSG_BODY_MAX, "body too large");
    ci_msg m{};
    m.addr = addr;
    m.type = type;
    m.len = static_cast<uint16_t>(sizeof(Body));
    std::memcpy(m.body, &body, sizeof(Body));
    return m;
}
// A message whose body is bytes.
ci_msg ci_make_bytes(uint8_t addr, uint8_t type, const uint8_t* bytes, uint16_t length);
// The body read as a layout (zero-filled past len).
template <typename Body>
Body ci_body(const ci_msg& m) {
    Body b{};
    std::memcpy(&b, m.body, m.len < sizeof(Body) ? m.len : sizeof(Body));
    return b;
}

// ---- layer queues ----

// Capacity of each layer queue.
constexpr uint32_t CI_QUEUE_CAPACITY = 64;

void init_queues();
int create_queue(int layer);
void destroy_queues();
// 0; -EINTR bad target; -ESRCH no such queue; -ENOENT no copy; -1 the put
// failed (a layer thread never waits on a full queue: its put fails).
int send_message(const ci_msg* message);
// 1 with the message, 0 on time-out; -1 no queue; -ENOENT the wait failed
// (the queue was destroyed); -ESRCH a message for another queue.
int get_message(int queue, ci_msg* buffer, uint32_t timeoutMs);
// Frees a queued heap message together with the PDU block it carries.
void msg_free(void* message);
// Frees the PDU block a message carries, if any.
void ci_msg_free_block(const ci_msg& message);
// Messages waiting in a layer's queue, and the holds on it besides the
// caller's: a thread waiting in get_message counts twice, for its hold and
// its wait (0 without a queue).
size_t queue_depth(int layer);
uint32_t queue_users(int layer);

// ---- PDU codecs ----

// TPDU tags.
enum tpdu_tag : uint8_t {
    T_SB = 0x80,
    T_RCV = 0x81,
    T_CREATE_T_C = 0x82,
    T_C_T_C_REPLY = 0x83,
    T_DELETE_T_C = 0x84,
    T_D_T_C_REPLY = 0x85,
    T_REQUEST_T_C = 0x86,
    T_NEW_T_C = 0x87,
    T_T_C_ERROR = 0x88,
    T_DATA_LAST = 0xA0,
    T_DATA_MORE = 0xA1,
    T_POLL = 0xA2,  // internal: an empty T_data_last
};

// What tpdu_decode found after the tcid.
struct tpdu_arg {
    uint8_t dataAvailable = 0;      // T_SB
    const uint8_t* data = nullptr;  // T_data_*: the bytes after the tcid
    uint32_t length = 0;
};

// Writes a TPDU; length counts the tcid byte and data the bytes after it (for
// T_new_T_C and T_T_C_error data[0] is the byte carried).  The bytes written.
int tpdu_encode(uint8_t tag, uint8_t tcid, const uint8_t* data, uint32_t length, uint8_t* out);
// 1 with the value and the size of the length field; -1 for another form or
// bytes missing.
int tpdu_length_decode(const uint8_t* bytes, size_t size, uint32_t* value, uint32_t* fieldSize);
// Bytes the TPDU at bytes takes; -1 bad length field, -ENOENT another tcid,
// -ESRCH a tag the host does not accept, -E2BIG a TPDU running past size.
int tpdu_decode(const uint8_t* bytes, size_t size, uint8_t tcid, uint8_t* tag, tpdu_arg* arg);

// SPDU tags.
enum spdu_tag : uint8_t {
    ST_SESSION_NUMBER = 0x90,
    ST_OPEN_SESSION_REQUEST = 0x91,
    ST_OPEN_SESSION_RESPONSE = 0x92,
    ST_CREATE_SESSION = 0x93,
    ST_CREATE_SESSION_RESPONSE = 0x94,
    ST_CLOSE_SESSION_REQUEST = 0x95,
    ST_CLOSE_SESSION_RESPONSE = 0x96,
};

struct spdu_arg {
    uint8_t status = 0;
    uint8_t resource[4] = {0, 0, 0, 0};
    uint16_t ssnb = 0;
    const uint8_t* apdu = nullptr;
    uint32_t apduLength = 0;
};

int spdu_encode(uint8_t tag, uint16_t ssnb, const spdu_arg& arg, uint8_t* out);
// The total, or -ESRCH (short), -1 (not a session tag), -ENOENT (bad length
// byte or a host-to-module tag).
int spdu_decode(const uint8_t* bytes, size_t total, uint8_t* tag, uint16_t* ssnb, spdu_arg* arg);

// Offset of the APDU body after the length field at bytes, with the length
// in value; -1 when the field runs past size.
int apdu_length_decode(const uint8_t* bytes, size_t size, uint32_t* value);

void put_u16_be(uint16_t value, uint8_t* out);
