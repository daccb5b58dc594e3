/* A host-side check of camsim: the transport layer of Debian's libdvben50221
 * on camsim's transport face.  It opens a connection, sends SPDUs of several
 * sizes, has camsim send one, ask for a second connection and delete it, and
 * prints one line per event:
 *   open TCID | data TCID LENGTH | camopen TCID | close TCID | sent LENGTH
 * Exit status 0 when everything happened within the time limit, 1 otherwise.
 *
 * camsim_probe DIR   (DIR: camsim's serving folder) */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <libdvben50221/en50221_transport.h>

/* -1 means the event has not happened yet; event stores each connection id as it arrives, and
   received holds the length of the last data SPDU. */
static int opened = -1, camOpened = -1, closed = -1;
static uint32_t received = 0;
static const char* dir;

/* The only transport callback; each line is flushed at once so a reader sees events in the order
   they arrive. */
static void event(void* arg, int reason, uint8_t* data, uint32_t length, uint8_t slot, uint8_t tcid) {
    (void)arg;
    (void)data;
    (void)slot;
    switch (reason) {
    case T_CALLBACK_REASON_CONNECTIONOPEN:
        opened = tcid;
        printf("open %u\n", tcid);
        break;
    case T_CALLBACK_REASON_CAMCONNECTIONOPEN:
        camOpened = tcid;
        printf("camopen %u\n", tcid);
        break;
    case T_CALLBACK_REASON_DATA:
        received = length;
        printf("data %u %u\n", tcid, length);
        break;
    case T_CALLBACK_REASON_CONNECTIONCLOSE:
        closed = tcid;
        printf("close %u\n", tcid);
        break;
    default:
        printf("reason %d %u\n", reason, tcid);
        break;
    }
    fflush(stdout);
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int connect_to(const char* name, int type) {
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    /* snprintf returns the length it would have written, so a DIR too long for sun_path fails here
       instead of being cut short. */
    if (snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", dir, name) >= (int)sizeof a.sun_path) return -1;
    int fd = socket(AF_UNIX, type, 0);
    if (fd < 0) return -1;
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* One camsim command; 0 when it answered ok. */
static int command(const char* line) {
    int fd = connect_to("ctl.sock", SOCK_STREAM);
    if (fd < 0) return -1;
    char reply[64] = {0};
    ssize_t n = -1;
    if (write(fd, line, strlen(line)) == (ssize_t)strlen(line) && write(fd, "\n", 1) == 1)
        n = read(fd, reply, sizeof reply - 1);
    close(fd);
    return n > 1 && strncmp(reply, "ok", 2) == 0 ? 0 : -1;
}

/* Polls the transport layer until done() or the time limit. */
static int poll_until(struct en50221_transport_layer* tl, int (*done)(void)) {
    const double limit = now() + 20.0;
    while (!done()) {
        if (now() > limit) return -1;
        if (en50221_tl_poll(tl) != 0) {
            int e = en50221_tl_get_error(tl);
            if (e != 0) {
                printf("error %d\n", e);
                fflush(stdout);
                return -1;
            }
        }
    }
    return 0;
}

static int is_open(void) { return opened >= 0; }
static int got_2000(void) { return received == 2000; }
static int got_cam_open(void) { return camOpened >= 0; }
static int got_close(void) { return closed >= 0; }
/* Set just before a wait, so poll_until with settled merely pumps the layer for half a second. */
static double settle_until = 0;
static int settled(void) { return now() > settle_until; }

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: camsim_probe DIR\n");
        return 2;
    }
    dir = argv[1];
    int fd = connect_to("tpdu.sock", SOCK_SEQPACKET);
    if (fd < 0) {
        fprintf(stderr, "camsim_probe: cannot reach camsim: %s\n", strerror(errno));
        return 1;
    }
    struct en50221_transport_layer* tl = en50221_tl_create(1, 16);
    if (tl == NULL) return 1;
    en50221_tl_register_callback(tl, event, NULL);
    int slot = en50221_tl_register_slot(tl, fd, 0, 1000, 100);
    int tcid = slot < 0 ? -1 : en50221_tl_new_tc(tl, (uint8_t)slot);
    int ok = tcid >= 0 && poll_until(tl, is_open) == 0;

    static uint8_t spdu[2500];
    static const uint32_t sizes[] = {6, 300, 1024, 1025, 2500};
    for (size_t i = 0; ok && i < sizeof sizes / sizeof sizes[0]; ++i) {
        /* Each size gets its own pattern: in the 300-byte SPDU (i = 1) byte k holds k + 1. */
        for (uint32_t k = 0; k < sizes[i]; ++k) spdu[k] = (uint8_t)(k + i);
        /* Data goes on the connection the open event reported, not on the tcid returned by
           en50221_tl_new_tc. */
        ok = en50221_tl_send_data(tl, (uint8_t)slot, (uint8_t)opened, spdu, sizes[i]) == 0;
        /* Nothing acknowledges a sent SPDU, so half a second of polling lets the layer put it out
           before the next. */
        settle_until = now() + 0.5;
        if (ok) ok = poll_until(tl, settled) == 0;
        if (ok) printf("sent %u\n", sizes[i]);
    }

    if (ok) {
        /* Up to 63 bytes of prefix plus 4000 hex digits for 2000 bytes, whose values run 00 to ff
           repeatedly; got_2000 waits for a data event of exactly that length. */
        static char line[64 + 4000];
        int n = snprintf(line, 64, "spdu 0 %d ", opened);
        for (int k = 0; k < 2000; ++k) n += sprintf(line + n, "%02x", (unsigned)(k & 0xFF));
        ok = command(line) == 0 && poll_until(tl, got_2000) == 0;
    }
    /* camsim opens a connection from the card's side in slot 0, reported as camopen. */
    if (ok) ok = command("request-tc 0") == 0 && poll_until(tl, got_cam_open) == 0;
    if (ok) {
        char line[64];
        /* The connection camsim opened is the one deleted, and its close event ends the run. */
        snprintf(line, sizeof line, "delete-tc 0 %d", camOpened);
        ok = command(line) == 0 && poll_until(tl, got_close) == 0;
    }
    fflush(stdout);
    en50221_tl_destroy(tl);
    close(fd);
    return ok ? 0 : 1;
}
