/* A host-side check of camsim's card application: Debian's libdvben50221
 * session layer with its resource manager, application information, CA
 * support, date-time and MMI resources on camsim's transport face, slot 0.
 * The card starts up against it; once its CA information arrived, the CA PMT
 * that en50221_ca_format_pmt builds from the first PMT of a transport stream
 * is sent.  One line per event:
 *   rm reply N | appinfo TYPE MANUFACTURER CODE MENU | caids N | datetime S |
 *   mmi open | capmt HEX | session RESOURCE
 * Exit status 0 once the CA PMT left and the MMI session opened within the
 * time limit, 1 otherwise.
 *
 * camsim_app_probe DIR TSFILE */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <libdvben50221/en50221_app_ai.h>
#include <libdvben50221/en50221_app_ca.h>
#include <libdvben50221/en50221_app_datetime.h>
#include <libdvben50221/en50221_app_mmi.h>
#include <libdvben50221/en50221_app_rm.h>
#include <libdvben50221/en50221_session.h>
#include <libdvben50221/en50221_transport.h>
#include <libucsi/mpeg/pmt_section.h>
#include <libucsi/section.h>

/* The library passes callbacks only the argument registered with them, which is NULL here, so the
   callbacks reach the resource objects through these statics; sl itself travels as the argument of
   send_data and send_datav. */
static struct en50221_session_layer* sl;
static struct en50221_app_rm* rm;
static struct en50221_app_ai* ai;
static struct en50221_app_ca* ca;
static struct en50221_app_datetime* dt;
static struct en50221_app_mmi* mmi;
/* main fills pmtSection once with read_pmt before connecting, and ca_info decodes it later;
   capmtSent and mmiOpen are the two flags that end main's poll loop. */
static uint8_t pmtSection[4096];
static size_t pmtLength;
static int capmtSent, mmiOpen, menuAsked;

/* rm_enq reports these five ids as the host's resources, and lookup and session switch over the
   same five. */
static uint32_t hostResources[] = {EN50221_APP_RM_RESOURCEID, EN50221_APP_AI_RESOURCEID, EN50221_APP_CA_RESOURCEID,
                                   EN50221_APP_DATETIME_RESOURCEID, EN50221_APP_MMI_RESOURCEID};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The first PMT section of a transport stream file: its length, 0 when none. */
static size_t read_pmt(const char* path, uint8_t* out, size_t size) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return 0;
    uint8_t p[188];
    int pmtPid = -1;
    size_t n = 0;
    while (fread(p, 1, sizeof p, f) == sizeof p) {
        if (p[0] != 0x47 || !(p[1] & 0x40)) continue; /* a section starts here */
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        size_t i = 4;
        /* An adaptation field (flag 0x20) adds one length byte plus its length, so with an 8-byte
           field the pointer field sits at index 13. */
        if (p[3] & 0x20) i += 1u + p[4];
        if (i >= sizeof p) continue;
        i += 1u + p[i]; /* pointer field */
        if (i + 3 > sizeof p) continue;
        /* The 12-bit section_length counts the bytes after itself, so 3 header bytes are added; a
           length field of 13 gives a 16-byte section. */
        const size_t len = 3u + (((p[i + 1] & 0x0F) << 8) | p[i + 2]);
        if (i + len > sizeof p || len > size) continue;
        /* 16 bytes is the least a PAT with one program entry needs; that entry starts at section
           byte 8, so its PID is in bytes 10 and 11. */
        if (pid == 0 && p[i] == 0x00 && len >= 16) {
            pmtPid = ((p[i + 10] & 0x1F) << 8) | p[i + 11]; /* the first program */
        } else if (pid == pmtPid && p[i] == 0x02) {
            memcpy(out, p + i, len);
            n = len;
            break;
        }
    }
    fclose(f);
    return n;
}

/* Reverses the two bytes in place; decode_pmt uses it on every 16-bit PMT field the library reads
   afterwards. */
static void swap16(uint8_t* p) {
    const uint8_t t = p[0];
    p[0] = p[1];
    p[1] = t;
}

/* The section decoded in place for en50221_ca_format_pmt, or NULL.  The
 * library's own mpeg_pmt_section_codec, as Debian builds it, reads each
 * stream's es_info_length before putting it in host order and refuses every
 * PMT with streams; this walk puts the same fields in host order, with its
 * own bounds. */
static struct mpeg_pmt_section* decode_pmt(uint8_t* b, size_t n) {
    struct section* s = section_codec(b, n);
    struct section_ext* x = s == NULL ? NULL : section_ext_decode(s, 1);
    if (x == NULL || b[0] != 0x02) return NULL;
    const size_t len = section_ext_length(x);
    if (len < 12) return NULL;
    /* program_info_length is read before its bytes are swapped at b+10, and each es_info_length
       likewise before its swap, because the walk needs the wire values. */
    const size_t info = ((size_t)(b[10] & 0x0F) << 8) | b[11];
    swap16(b + 8);
    swap16(b + 10);
    /* Each stream entry is 5 bytes (type, PID at pos+1, es_info_length at pos+3) plus its
       descriptors; with info 6 and one stream whose es is 0, pos goes 18 to 23 and len must be
       exactly 23. */
    size_t pos = 12 + info;
    while (pos < len) {
        if (pos + 5 > len) return NULL;
        const size_t es = ((size_t)(b[pos + 3] & 0x0F) << 8) | b[pos + 4];
        swap16(b + pos + 1);
        swap16(b + pos + 3);
        pos += 5 + es;
    }
    /* Any overshoot of len gives NULL; the swaps are in place, so pmtSection no longer holds wire
       order after this call. */
    return pos == len ? (struct mpeg_pmt_section*)x : NULL;
}

/* Every resource object sends through these two, with the session layer as arg, so all outgoing
   APDUs go out on the session the card opened. */
static int send_data(void* arg, uint16_t ssnb, uint8_t* data, uint16_t length) {
    return en50221_sl_send_data((struct en50221_session_layer*)arg, ssnb, data, length);
}
static int send_datav(void* arg, uint16_t ssnb, struct iovec* v, int count) {
    return en50221_sl_send_datav((struct en50221_session_layer*)arg, ssnb, v, count);
}

/* Answers the card's profile enquiry with the five host resources. */
static int rm_enq(void* arg, uint8_t slot, uint16_t ssnb) {
    (void)arg;
    (void)slot;
    return en50221_app_rm_reply(rm, ssnb, sizeof hostResources / sizeof hostResources[0], hostResources);
}
/* After the card lists its resources the host announces a profile change; rm_changed answers the
   card's own change with a fresh enquiry. */
static int rm_reply(void* arg, uint8_t slot, uint16_t ssnb, uint32_t count, uint32_t* ids) {
    (void)arg;
    (void)slot;
    (void)ids;
    printf("rm reply %u\n", count);
    return en50221_app_rm_changed(rm, ssnb);
}
static int rm_changed(void* arg, uint8_t slot, uint16_t ssnb) {
    (void)arg;
    (void)slot;
    return en50221_app_rm_enq(rm, ssnb);
}
static int ai_info(void* arg, uint8_t slot, uint16_t ssnb, uint8_t type, uint16_t manufacturer, uint16_t code,
                   uint8_t menuLength, uint8_t* menu) {
    (void)arg;
    (void)slot;
    /* The menu string is not NUL-terminated, hence the length-bounded %.*s; manufacturer and code
       print as four hex digits. */
    printf("appinfo %u %04x %04x %.*s\n", type, manufacturer, code, menuLength, (const char*)menu);
    /* menuAsked keeps later application-info replies from entering the menu again. */
    if (!menuAsked) {
        menuAsked = 1;
        en50221_app_ai_entermenu(ai, ssnb);
    }
    return 0;
}
static int ca_info(void* arg, uint8_t slot, uint16_t ssnb, uint32_t count, uint16_t* ids) {
    (void)arg;
    (void)slot;
    (void)ids;
    printf("caids %u\n", count);
    /* The PMT is decoded only once the card has sent its CA ids, and the CA PMT goes out on that
       same CA session. */
    struct mpeg_pmt_section* pmt = decode_pmt(pmtSection, pmtLength);
    if (pmt == NULL) {
        printf("no pmt\n");
        return -1;
    }
    static uint8_t capmt[4096];
    const int n = en50221_ca_format_pmt(pmt, capmt, sizeof capmt, 0, CA_LIST_MANAGEMENT_ONLY,
                                        CA_PMT_CMD_ID_OK_DESCRAMBLING);
    if (n < 0 || en50221_app_ca_pmt(ca, ssnb, capmt, (uint32_t)n) != 0) return -1;
    printf("capmt ");
    /* The CA PMT is printed as one unbroken hex string for the caller to compare. */
    for (int i = 0; i < n; ++i) printf("%02x", capmt[i]);
    printf("\n");
    capmtSent = 1;
    return 0;
}
static int dt_enq(void* arg, uint8_t slot, uint16_t ssnb, uint8_t interval) {
    (void)arg;
    (void)slot;
    printf("datetime %u\n", interval);
    /* The current time is sent on each date-time enquiry, printed first with the interval the card
       asked for. */
    return en50221_app_datetime_send(dt, ssnb, time(NULL), -1);
}

/* Maps a resource id the card asks for to the library's message handler and the matching resource
   object; any other id gets -1, and a known id is granted unchanged. */
static int lookup(void* arg, uint8_t slot, uint32_t id, en50221_sl_resource_callback* cb, void** cbArg,
                  uint32_t* idOut) {
    (void)arg;
    (void)slot;
    switch (id) {
    case EN50221_APP_RM_RESOURCEID: *cb = (en50221_sl_resource_callback)en50221_app_rm_message; *cbArg = rm; break;
    case EN50221_APP_AI_RESOURCEID: *cb = (en50221_sl_resource_callback)en50221_app_ai_message; *cbArg = ai; break;
    case EN50221_APP_CA_RESOURCEID: *cb = (en50221_sl_resource_callback)en50221_app_ca_message; *cbArg = ca; break;
    case EN50221_APP_DATETIME_RESOURCEID:
        *cb = (en50221_sl_resource_callback)en50221_app_datetime_message;
        *cbArg = dt;
        break;
    case EN50221_APP_MMI_RESOURCEID: *cb = (en50221_sl_resource_callback)en50221_app_mmi_message; *cbArg = mmi; break;
    default: return -1;
    }
    *idOut = id;
    return 0;
}

static int session(void* arg, int reason, uint8_t slot, uint16_t ssnb, uint32_t id) {
    (void)arg;
    (void)slot;
    /* Only sessions the card opened act: each starts its resource's exchange (profile, application
       info or CA info enquiry), MMI is only marked open, and date-time waits for the card's
       enquiry. */
    if (reason != S_SCALLBACK_REASON_CAMCONNECTED) return 0;
    printf("session %08x\n", id);
    switch (id) {
    case EN50221_APP_RM_RESOURCEID: return en50221_app_rm_enq(rm, ssnb);
    case EN50221_APP_AI_RESOURCEID: return en50221_app_ai_enquiry(ai, ssnb);
    case EN50221_APP_CA_RESOURCEID: return en50221_app_ca_info_enq(ca, ssnb);
    case EN50221_APP_MMI_RESOURCEID:
        printf("mmi open\n");
        mmiOpen = 1;
        return 0;
    default: return 0;
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: camsim_app_probe DIR TSFILE\n");
        return 2;
    }
    /* Line buffering sends each event line out at once even when stdout is a pipe. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    pmtLength = read_pmt(argv[2], pmtSection, sizeof pmtSection);
    if (pmtLength == 0) {
        fprintf(stderr, "camsim_app_probe: no PMT in %s\n", argv[2]);
        return 1;
    }
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s/tpdu.sock", argv[1]);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        fprintf(stderr, "camsim_app_probe: cannot reach camsim: %s\n", strerror(errno));
        return 1;
    }
    struct en50221_transport_layer* tl = en50221_tl_create(1, 16);
    sl = tl == NULL ? NULL : en50221_sl_create(tl, 16);
    if (sl == NULL) return 1;
    /* The session layer is the argument handed to send_data and send_datav. */
    struct en50221_app_send_functions f = {sl, send_data, send_datav};
    rm = en50221_app_rm_create(&f);
    ai = en50221_app_ai_create(&f);
    ca = en50221_app_ca_create(&f);
    dt = en50221_app_datetime_create(&f);
    mmi = en50221_app_mmi_create(&f);
    en50221_app_rm_register_enq_callback(rm, rm_enq, NULL);
    en50221_app_rm_register_reply_callback(rm, rm_reply, NULL);
    en50221_app_rm_register_changed_callback(rm, rm_changed, NULL);
    en50221_app_ai_register_callback(ai, ai_info, NULL);
    en50221_app_ca_register_info_callback(ca, ca_info, NULL);
    en50221_app_datetime_register_enquiry_callback(dt, dt_enq, NULL);
    en50221_sl_register_lookup_callback(sl, lookup, NULL);
    en50221_sl_register_session_callback(sl, session, NULL);
    int slot = en50221_tl_register_slot(tl, fd, 0, 1000, 100);
    /* Opening the transport connection starts everything else; from here on all progress comes
       from callbacks inside en50221_tl_poll. */
    int ok = slot >= 0 && en50221_tl_new_tc(tl, (uint8_t)slot) >= 0;
    /* A 20 s limit for both the CA PMT and the MMI session; past it ok drops to 0 and the loop
       ends without the settle polls. */
    const double limit = now() + 20.0;
    while (ok && !(capmtSent && mmiOpen)) {
        if (now() > limit) ok = 0;
        en50221_tl_poll(tl);
    }
    const double settle = now() + 0.5; /* the CA PMT leaves on the next polls */
    while (ok && now() < settle) en50221_tl_poll(tl);
    /* Teardown runs in reverse of creation: resources, then the session layer, then the transport
       layer, then the socket. */
    en50221_app_mmi_destroy(mmi);
    en50221_app_datetime_destroy(dt);
    en50221_app_ca_destroy(ca);
    en50221_app_ai_destroy(ai);
    en50221_app_rm_destroy(rm);
    en50221_sl_destroy(sl);
    en50221_tl_destroy(tl);
    close(fd);
    return ok ? 0 : 1;
}
