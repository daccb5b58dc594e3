#!/usr/bin/python3
"""A CAM simulator: the module side of the EN 50221 link and transport layers.

camsim serve --dir DIR [--slots N] [--buffer SIZE[,SIZE...]]
    Serves in DIR:
      lpdu.sock   SOCK_SEQPACKET, the link face: records [kind, slot, ...]
                  kind 1 negotiate (host: u16 proposed size; module: u16
                  agreed size), kind 2 an LPDU (both ways), kind 3 reset of
                  the module (host only; the module forgets its connections).
      tpdu.sock   SOCK_SEQPACKET, the transport face: records [slot, tcid,
                  TPDU...] both ways, as a CA device's link-layer interface.
      ctl.sock    SOCK_STREAM, one command line, one reply line.
      journal     every exchange as one JSON line, "t" the steady clock.
      ready       written once every socket listens.
      With --root ROOT --bridge cimax|camif [--card SLOT=CARD ...] [--ecp5-id HEX]
      it is also the module board's CI bridge under the platform root ROOT
      (bridges.py): the SPI bus at ROOT/dev/spidev0.0, the SPI sysfs entry and
      GPIO lines 7 and 111, and the cards in the slots, their link layer the
      one above.
camsim ctl DIR COMMAND [ARGS...]
    Sends one command and prints the reply:
      late SLOT MS              every answer of the slot leaves MS ms late
      silent SLOT STEP          no answer to the host's STEP: create, poll,
                                data, rcv, delete, new, any; "none" clears
      spdu SLOT TCID HEX        queue an SPDU for the host on the connection
      request-tc SLOT           ask the host for a new connection
      delete-tc SLOT TCID       delete the connection from the module side
      malformed SLOT            the next answer is a TPDU with a bad length
      state                     the connections of every slot, as JSON
      app SLOT [KEY=VALUE ...]  the card of the slot runs the module's session
                                and application layers on its first
                                connection (set before the connection is
                                created): open=RES,... the resources it opens
                                in this order (hex, version included; default
                                the resource manager, application information,
                                CA support, date-time 00240041 and host control
                                00200041), announce=RES,... the resources it
                                provides, caids=HEX,... its CA system ids,
                                menu=TEXT, manufacturer=HEX, code=HEX,
                                interval=S the date_time_enq response interval
      open SLOT RES             open a session to RES now
      mute SLOT APDU            never answer the host's enquiry: profile_enq,
                                app_info_enq, ca_info_enq; or create_session
                                (a relayed session's provider stays silent),
                                enter_menu (no MMI session is opened)
      screen SLOT               a spontaneous screen: the card opens its MMI
                                session (when it has none) and shows its
                                main menu without being asked
      close SLOT RES            close the card's session to RES
      refuse-create SLOT        answer create_session with status 0xF0
      stop SLOT STAGE           open no session after STAGE: rm, appinfo, ca
      odd-ca SLOT               ca_info carries one byte more (odd length)
      tune SLOT                 send a tune request on the host-control session
      apdu SLOT RES HEX         send the APDU HEX on the card's session to RES
    The card's application layer journals: session_open (resource, status,
    ssnb), apdu_from_host (resource, tag, len), ca_pmt (ssnb, len, hex: the
    whole APDU body), date_time, host_profile (the host's resources),
    relay_open (a session another card asked for), enter_menu; its MMI
    dialogue: mmi_screen (name), menu_answ (choice), answ (status, text),
    mmi_closed (by: host or card).
    The card's menus (high-level MMI, texts in several EN 300 468 tables with
    control codes): "main", a menu titled "Menú principal" (ISO 8859-1 by
    its selector), subtitled "Карта" (ISO 8859-5), bottom text "OK to
    choose" (emphasis codes), choices "Smart card", "PIN", "Γλώσσα"
    (ISO 8859-7), "Name"; choice 1 shows the list "card", 2 the blind
    enquiry "pin" (4 digits), 3 the menu "language", 4 the enquiry "name";
    an answer or a cancel goes back to "main"; cancelling "main" closes the
    card's MMI session, as does the host's close_mmi.
    With a bridge:
      insert SLOT CARD          a card goes into the slot
      extract SLOT              the slot's card is pulled out
      reset SLOT                the card is pulled out, and put back 0.5 s later
      fail WHAT [ARG]           spi N (the next N bus calls refused), bist,
                                mode (the chip reports another SPI mode),
                                settle (a register that never settles),
                                version (the core's version is not 0x0013),
                                rdy SLOT (the card keeps RDY low),
                                identifier HEX (what the FPGA answers),
                                iir SLOT (the card asks for a reset);
                                on the interface core: we, re, busy (FR
                                kept low), bigsize (a size of 2000) SLOT,
                                core-error, stuck (a command that never
                                completes); none
      rate SLOT MBPS            the measured stream rate of the slot
      mutate N                  the next N answers of the bridge are garbled
      answer SLOT HEX           the next module command of the slot gets the
                                bytes HEX as its answer (CIMaX+)
      counters [reset]          SPI messages and bytes so far, as JSON (then
                                zeroed with reset)
camsim cis CARD
    Prints the CIS of a card as hexadecimal: the tuples a module shows in
    its attribute memory (CISTPL_VERS_1, CISTPL_MANFID, CISTPL_CONFIG with
    its CI subtuple, CISTPL_CFTABLE_ENTRY with or without the DVB
    subtuples, CISTPL_END).
camsim cards
    Lists the cards.
The module answers every host TPDU with one response: an optional TPDU and
its status T_SB (bit 7: the module has data for the host); a deletion
(T_delete_T_C, T_D_T_C_reply) goes out alone, and the host's T_D_T_C_reply
gets no answer, as nothing more is said on a deleted connection.  An SPDU for the
host is announced in T_SB and leaves on the host's T_RCV; a request for a new
connection or a deletion leaves as the answer to the host's next poll.
"""
import heapq
import json
import os
import select
import socket
import sys
import time

import bridges
import vendor_cards

T_SB, T_RCV, T_CREATE, T_CREPLY, T_DELETE, T_DREPLY = 0x80, 0x81, 0x82, 0x83, 0x84, 0x85
T_REQUEST, T_NEW, T_ERROR, T_LAST, T_MORE = 0x86, 0x87, 0x88, 0xA0, 0xA1
NAMES = {T_SB: "T_SB", T_RCV: "T_RCV", T_CREATE: "T_create_T_C", T_CREPLY: "T_C_T_C_reply",
         T_DELETE: "T_delete_T_C", T_DREPLY: "T_D_T_C_reply", T_REQUEST: "T_request_T_C",
         T_NEW: "T_new_T_C", T_ERROR: "T_T_C_error", T_LAST: "T_data_last", T_MORE: "T_data_more"}
MAX_RECORD = 70000
BRIDGE_COMMANDS = ("insert", "extract", "reset", "fail", "rate", "mutate", "counters", "answer")
MAX_TPDU = 65535 + 8
FRAGMENT = 1023  # SPDU bytes of one module T_data


def length_field(n):
    if n < 0x80:
        return bytes([n])
    if n < 0x100:
        return bytes([0x81, n])
    return bytes([0x82, n >> 8, n & 0xFF])


def tpdu(tag, tcid, body=b""):
    return bytes([tag]) + length_field(len(body) + 1) + bytes([tcid]) + body


def parse_tpdus(data):
    """The TPDUs of a block as (tag, tcid, body); None when it is malformed."""
    out, i = [], 0
    while i < len(data):
        if len(data) - i < 3:
            return None
        tag, first = data[i], data[i + 1]
        if first < 0x80:
            n, size = first, 1
        elif first == 0x81 and len(data) - i >= 3:
            n, size = data[i + 2], 2
        elif first == 0x82 and len(data) - i >= 4:
            n, size = (data[i + 2] << 8) | data[i + 3], 3
        else:
            return None
        start = i + 1 + size
        if n < 1 or start + n > len(data):
            return None
        out.append((tag, data[start], bytes(data[start + 1:start + n])))
        i = start + n
    return out


class Connection:
    def __init__(self, tcid):
        self.tcid = tcid
        self.outgoing = []       # SPDUs for the host, oldest first
        self.sending = b""       # the rest of the SPDU being sent
        self.incoming = b""      # host SPDU being received
        self.delete = False      # delete from the module side at the next chance

    def has_data(self):
        return bool(self.sending or self.outgoing)


class Slot:
    def __init__(self, number, buffer_size):
        self.number = number
        self.buffer_size = buffer_size
        self.agreed = 0
        self.connections = {}
        self.request_tc = False
        self.late_ms = 0
        self.silent = set()
        self.malformed = False
        self.lpdu_in = {}        # tcid -> TPDU bytes being reassembled
        self.app = None          # the card's application layer (CamApp) when configured

    def reset(self):
        self.connections = {}
        self.request_tc = False
        self.lpdu_in = {}
        self.agreed = 0
        if self.app is not None:
            self.app.restart()


class Sim:
    def __init__(self, directory, slots, buffers):
        self.dir = directory
        self.slots = [Slot(i, buffers[min(i, len(buffers) - 1)]) for i in range(slots)]
        self.journal = open(os.path.join(directory, "journal"), "a", buffering=1)
        self.timers = []
        self.seq = 0
        self.bridge = None   # (lines, bus, device) with --bridge
        self.cards = {}      # slot -> bridges.Card

    def card(self, name):
        c = CARDS[name]
        return bridges.Card(name, card_cis(c), c["cor"])

    def bridge_control(self, words):
        lines, bus, device = self.bridge
        cmd = words[0]
        if cmd == "counters":
            counts = json.dumps({"messages": bus.messages, "bytes": bus.bytes})
            if len(words) > 1 and words[1] == "reset":
                bus.messages = bus.bytes = 0
            return counts
        if cmd == "answer":
            device.answers[int(words[1])] = bytes.fromhex(words[2])
            return "ok"
        if cmd == "mutate":
            device.mutate = int(words[1])
            return "ok"
        if cmd == "fail":
            what = words[1]
            if what == "none":
                device.fail = set()
                bus.fail_messages = 0
                for c in self.cards.values():
                    c.rdy_low = c.ciplus_iir = False
                    c.faults = set()
            elif what == "spi":
                bus.fail_messages = int(words[2])
            elif what in ("rdy", "iir", "we", "re", "busy", "bigsize"):
                c = self.cards.get(int(words[2]))
                if c is None:
                    return "error no card"
                if what == "rdy":
                    c.rdy_low = True
                elif what == "iir":
                    c.ciplus_iir = True
                else:
                    c.faults.add(what)
            elif what == "identifier":
                device.identifier = int(words[2], 16)
            elif what in ("bist", "mode", "settle", "version", "core-error", "stuck"):
                device.fail.add(what)
            else:
                return "error unknown failure"
            return "ok"
        slot = int(words[1])
        if slot not in (0, 1):
            return "error bad slot"
        if cmd == "rate":
            mbps = int(words[2])
            device.rate[slot] = 81216 // mbps if mbps > 0 else 0
            return "ok"
        if cmd == "insert":
            if words[2] not in CARDS:
                return "error unknown card"
            self.cards[slot] = self.card(words[2])
            self.slots[slot].reset()
            device.presence(slot)
            return "ok"
        if cmd == "extract":
            self.cards.pop(slot, None)
            self.slots[slot].reset()
            device.presence(slot)
            return "ok"
        if cmd == "reset":
            card = self.cards.pop(slot, None)
            self.slots[slot].reset()
            device.presence(slot)
            if card is not None:
                def put_back():
                    if slot not in self.cards:
                        self.cards[slot] = self.card(card.name)
                        device.presence(slot)
                self.seq += 1
                heapq.heappush(self.timers, (time.monotonic() + 0.5, self.seq, put_back))
            return "ok"
        return "error unknown command"

    def log(self, **entry):
        entry["t"] = time.monotonic()
        self.journal.write(json.dumps(entry, sort_keys=True) + "\n")

    def log_tpdus(self, slot, direction, face, data):
        parsed = parse_tpdus(data)
        if parsed is None:
            self.log(slot=slot, dir=direction, face=face, tpdu="malformed", hex=data.hex())
            return
        for tag, tcid, body in parsed:
            self.log(slot=slot, dir=direction, face=face, tpdu=NAMES.get(tag, "0x%02x" % tag), tcid=tcid,
                     len=len(body), hex=body[:64].hex())

    # ---- the module's transport layer ----

    def status(self, slot, tcid):
        c = slot.connections.get(tcid)
        waiting = c is not None and c.has_data()
        return tpdu(T_SB, tcid, bytes([0x80 if waiting else 0x00]))

    def step_of(self, tag, body):
        return {T_CREATE: "create", T_RCV: "rcv", T_DELETE: "delete", T_NEW: "new", T_DREPLY: "dreply",
                T_ERROR: "error"}.get(tag, "data" if body else "poll")

    def answer(self, slot, tag, tcid, body):
        """The module's response to one host TPDU, or None for no answer."""
        step = self.step_of(tag, body)
        if step in slot.silent or "any" in slot.silent:
            self.log(slot=slot.number, event="silent", step=step, tcid=tcid)
            return None
        c = slot.connections.get(tcid)
        if tag == T_CREATE:
            slot.connections[tcid] = Connection(tcid)
            if slot.app is not None:
                slot.app.connected(slot.connections[tcid])
            return tpdu(T_CREPLY, tcid) + self.status(slot, tcid)
        if c is None:
            return self.status(slot, tcid)
        if tag in (T_LAST, T_MORE):
            if body:
                c.incoming += body
                if len(c.incoming) > 65535:
                    c.incoming = b""
                if tag == T_LAST:
                    self.log(slot=slot.number, event="spdu_from_host", tcid=tcid, len=len(c.incoming),
                             hex=c.incoming[:64].hex())
                    spdu, c.incoming = c.incoming, b""
                    if slot.app is not None and slot.app.conn is c:
                        slot.app.spdu(spdu)
                return self.status(slot, tcid)
            # a poll: the module's own requests go out now
            if slot.request_tc:
                slot.request_tc = False
                return tpdu(T_REQUEST, tcid) + self.status(slot, tcid)
            if c.delete:
                # nothing more is said on a connection being deleted: no T_SB
                return tpdu(T_DELETE, tcid)
            return self.status(slot, tcid)
        if tag == T_RCV:
            if not c.sending and c.outgoing:
                c.sending = c.outgoing.pop(0)
            if c.sending:
                part, c.sending = c.sending[:FRAGMENT], c.sending[FRAGMENT:]
                last = not c.sending
                if last:
                    self.log(slot=slot.number, event="spdu_to_host_done", tcid=tcid)
                return tpdu(T_LAST if last else T_MORE, tcid, part) + self.status(slot, tcid)
            return self.status(slot, tcid)
        if tag == T_DELETE:
            del slot.connections[tcid]
            if slot.app is not None and slot.app.conn is c:
                slot.app.restart()
            return tpdu(T_DREPLY, tcid)
        if tag == T_DREPLY:
            # the connection is gone on both sides: nothing more is said on it
            del slot.connections[tcid]
            self.log(slot=slot.number, event="deleted", tcid=tcid)
            return None
        if tag == T_NEW:
            self.log(slot=slot.number, event="new_tc", tcid=tcid, new=body[0] if body else None)
            return self.status(slot, tcid)
        if tag == T_ERROR:
            self.log(slot=slot.number, event="tc_error", tcid=tcid, code=body[0] if body else None)
            return self.status(slot, tcid)
        return self.status(slot, tcid)

    def host_tpdu(self, slot, block, face):
        """A whole host TPDU block: its answer (one R_TPDU block) or None."""
        self.log_tpdus(slot.number, "host", face, block)
        parsed = parse_tpdus(block)
        if not parsed or len(parsed) != 1:
            self.log(slot=slot.number, event="bad_host_tpdu", hex=block[:64].hex())
            return None, 0
        tag, tcid, body = parsed[0]
        reply = self.answer(slot, tag, tcid, body)
        if reply is not None and slot.malformed:
            slot.malformed = False
            reply = bytes([reply[0], 0x7F]) + reply[2:]
        return reply, tcid

    def send_later(self, slot, fn):
        if slot.late_ms > 0:
            self.seq += 1
            heapq.heappush(self.timers, (time.monotonic() + slot.late_ms / 1000.0, self.seq, fn))
        else:
            fn()

    # ---- the link face ----

    def lpdu_record(self, conn, record):
        kind, number = record[0], record[1]
        if number >= len(self.slots):
            return
        slot = self.slots[number]
        if kind == 1 and len(record) >= 4:
            proposed = (record[2] << 8) | record[3]
            slot.agreed = min(proposed, slot.buffer_size)
            self.log(slot=number, face="lpdu", event="negotiate", proposed=proposed, agreed=slot.agreed)
            conn.send(bytes([1, number, slot.agreed >> 8, slot.agreed & 0xFF]))
        elif kind == 3:
            self.log(slot=number, face="lpdu", event="reset")
            slot.reset()
        elif kind == 2 and len(record) >= 4:
            lpdu = record[2:]
            tcid, more = lpdu[0], lpdu[1] & 0x80
            self.log(slot=number, dir="host", face="lpdu", tcid=tcid, more=bool(more), len=len(lpdu))
            if slot.agreed == 0 or len(lpdu) > slot.agreed or (more and len(lpdu) != slot.agreed):
                self.log(slot=number, event="bad_lpdu", len=len(lpdu), agreed=slot.agreed)
                slot.lpdu_in.pop(tcid, None)
                return
            part = slot.lpdu_in.get(tcid, b"") + lpdu[2:]
            if more:
                slot.lpdu_in[tcid] = part if len(part) <= MAX_TPDU else b""
                return
            slot.lpdu_in.pop(tcid, None)
            reply, tcid = self.host_tpdu(slot, part, "lpdu")
            if reply is not None:
                self.send_later(slot, lambda: self.send_lpdus(conn, slot, reply, tcid))

    def send_lpdus(self, conn, slot, block, tcid):
        self.log_tpdus(slot.number, "module", "lpdu", block)
        size = slot.agreed - 2
        i = 0
        while True:
            part = block[i:i + size]
            i += size
            last = i >= len(block)
            lpdu = bytes([tcid, 0x00 if last else 0x80]) + part
            self.log(slot=slot.number, dir="module", face="lpdu", tcid=tcid, more=not last, len=len(lpdu))
            try:
                conn.send(bytes([2, slot.number]) + lpdu)
            except OSError:
                return
            if last:
                return

    # ---- the transport face ----

    def tpdu_record(self, conn, record):
        if len(record) < 3 or record[0] >= len(self.slots):
            return
        slot = self.slots[record[0]]
        reply, tcid = self.host_tpdu(slot, bytes(record[2:]), "tpdu")
        if reply is not None:
            def send():
                self.log_tpdus(slot.number, "module", "tpdu", reply)
                try:
                    conn.send(bytes([slot.number, tcid]) + reply)
                except OSError:
                    pass
            self.send_later(slot, send)

    # ---- control ----

    def control(self, words):
        try:
            cmd = words[0]
            if cmd == "state":
                return json.dumps({str(s.number): sorted(s.connections) for s in self.slots})
            if self.bridge is not None and cmd in BRIDGE_COMMANDS:
                reply = self.bridge_control(words)
                self.log(event="ctl", words=words)
                return reply
            slot = self.slots[int(words[1])]
            if cmd == "late":
                slot.late_ms = int(words[2])
            elif cmd == "silent":
                slot.silent = set() if words[2] == "none" else slot.silent | {words[2]}
            elif cmd == "spdu":
                c = slot.connections.get(int(words[2]))
                if c is None:
                    return "error no connection"
                c.outgoing.append(bytes.fromhex(words[3]))
            elif cmd == "request-tc":
                slot.request_tc = True
            elif cmd == "delete-tc":
                c = slot.connections.get(int(words[2]))
                if c is None:
                    return "error no connection"
                c.delete = True
            elif cmd == "malformed":
                slot.malformed = True
            elif cmd == "app":
                slot.app = CamApp(self, slot, dict(w.split("=", 1) for w in words[2:]))
            elif cmd in APP_COMMANDS:
                if slot.app is None:
                    return "error no application"
                reply = slot.app.control(cmd, words[2:])
                if reply != "ok":
                    return reply
            else:
                return "error unknown command"
            self.log(event="ctl", words=words)
            return "ok"
        except (IndexError, ValueError):
            return "error bad arguments"


APP_COMMANDS = ("open", "mute", "close", "refuse-create", "stop", "odd-ca", "tune", "apdu", "screen") + vendor_cards.COMMANDS
RES_RM, RES_AI, RES_CA, RES_HC, RES_DT, RES_MMI = 0x00010041, 0x00020041, 0x00030041, 0x00200041, 0x00240041, \
    0x00400041
ENQUIRIES = {"profile_enq": 0x9F8010, "app_info_enq": 0x9F8020, "ca_info_enq": 0x9F8030}
STAGES = {"rm": RES_RM, "appinfo": RES_AI, "ca": RES_CA}


def apdu(tag, body=b""):
    return tag.to_bytes(3, "big") + length_field(len(body)) + body


# The card's screens: (kind, title, subtitle, bottom text, items) for menus
# and lists, (kind, blind, answer length, prompt) for enquiries; texts as the
# card sends them (EN 300 468 character coding).
LATIN1_SELECTOR, CYRILLIC, GREEK = b"\x10\x00\x01", b"\x01", b"\x03"
MMI_SCREENS = {
    "main": ("menu", LATIN1_SELECTOR + "Menú principal".encode("latin-1"), CYRILLIC + "Карта".encode("iso-8859-5"),
             b"\x86OK\x87 to choose", [b"Smart card", b"PIN", GREEK + "Γλώσσα".encode("iso-8859-7"), b"Name"]),
    "card": ("list", b"Smart card", b"", b"", [b"Card 0001", b"Status \x86OK\x87"]),
    "pin": ("enq", True, 4, b"Enter PIN"),
    "language": ("menu", b"Language", b"", b"", [b"English", b"Deutsch"]),
    "name": ("enq", False, 10, b"Your name"),
}
MENU_CHOICES = {1: "card", 2: "pin", 3: "language", 4: "name"}
TAG_TEXT_LAST, TAG_ENQ, TAG_ANSW, TAG_MENU_LAST, TAG_MENU_ANSW, TAG_LIST_LAST = \
    0x9F8803, 0x9F8807, 0x9F8808, 0x9F8809, 0x9F880B, 0x9F880C


def mmi_object(name):
    screen = MMI_SCREENS[name]
    if screen[0] == "enq":
        return apdu(TAG_ENQ, bytes([1 if screen[1] else 0, screen[2]]) + screen[3])
    texts = [screen[1], screen[2], screen[3]] + screen[4]
    body = bytes([len(screen[4])]) + b"".join(apdu(TAG_TEXT_LAST, t) for t in texts)
    return apdu(TAG_MENU_LAST if screen[0] == "menu" else TAG_LIST_LAST, body)


def parse_apdu(data):
    """(tag, body) of an APDU read within its bytes, or None."""
    if len(data) < 4:
        return None
    tag, n, i = int.from_bytes(data[:3], "big"), data[3], 4
    if n & 0x80:
        k = n & 0x7F
        if k == 0 or len(data) < 4 + k:
            return None
        n, i = int.from_bytes(data[4:4 + k], "big"), 4 + k
    if i + n > len(data):
        return None
    return tag, data[i:i + n]


class CamApp:
    """The card's session and application layers on its first connection."""

    def __init__(self, sim, slot, cfg):
        self.sim, self.slot = sim, slot
        cfg = vendor_cards.preset(cfg)
        hexes = lambda key, default: [int(x, 16) for x in cfg[key].split(",") if x] if key in cfg else default
        self.order = hexes("open", [RES_RM, RES_AI, RES_CA, RES_DT, RES_HC])
        self.announce = hexes("announce", [])
        self.caids = hexes("caids", [0x0B00])
        self.menu = cfg.get("menu", "Sim CAM").encode()
        self.manufacturer = int(cfg.get("manufacturer", "4a4b"), 16)
        self.code = int(cfg.get("code", "0102"), 16)
        self.interval = int(cfg.get("interval", "0"))
        self.mute, self.refuse_create, self.stop, self.odd_ca = set(), False, None, False
        self.screen = None     # the MMI screen shown
        self.vendor = vendor_cards.VendorCards(self)
        self.restart()

    def restart(self):
        self.conn = None
        self.sessions = {}     # ssnb -> resource (the card's own and the ones it provides)
        self.pending = []      # resources still to open
        self.opening = None
        self.vendor.restart()

    def log(self, **entry):
        self.sim.log(slot=self.slot.number, **entry)

    def send(self, spdu):
        if self.conn is not None:
            self.conn.outgoing.append(spdu)

    def connected(self, conn):
        if self.conn is not None:
            return
        self.conn = conn
        self.pending = list(self.order)
        self.open_next()

    def open_next(self):
        self.opening = None
        if not self.pending:
            return
        if self.stop is not None and STAGES[self.stop] not in self.pending and STAGES[self.stop] in self.order:
            self.log(event="stopped", stage=self.stop)
            self.pending = []
            return
        self.opening = self.pending.pop(0)
        self.send(bytes([0x91, 0x04]) + self.opening.to_bytes(4, "big"))

    def session_of(self, resource):
        for n, r in self.sessions.items():
            if r == resource:
                return n
        return None

    def send_apdu(self, ssnb, data):
        self.send(bytes([0x90, 0x02]) + ssnb.to_bytes(2, "big") + data)

    def spdu(self, data):
        if len(data) < 2:
            return
        tag = data[0]
        if tag == 0x92 and len(data) >= 9:  # open_session_response
            status, res, ssnb = data[2], int.from_bytes(data[3:7], "big"), int.from_bytes(data[7:9], "big")
            self.log(event="session_open", resource="%08x" % res, status=status, ssnb=ssnb)
            if status == 0:
                self.sessions[ssnb] = res
                self.opened(ssnb, res)
            self.open_next()
        elif tag == 0x93 and len(data) >= 8:  # create_session: another card asks for what this one provides
            res, ssnb = int.from_bytes(data[2:6], "big"), int.from_bytes(data[6:8], "big")
            if "create_session" in self.mute:
                self.log(event="muted", apdu="create_session", resource="%08x" % res, ssnb=ssnb)
                return
            status = 0xF0 if self.refuse_create or res not in self.announce else 0
            self.log(event="relay_open", resource="%08x" % res, ssnb=ssnb, status=status)
            if status == 0:
                self.sessions[ssnb] = res
            self.send(bytes([0x94, 0x07, status]) + data[2:8])
        elif tag == 0x95 and len(data) >= 4:  # close_session_request
            ssnb = int.from_bytes(data[2:4], "big")
            res = self.sessions.pop(ssnb, None)
            self.log(event="session_closed", ssnb=ssnb, resource=None if res is None else "%08x" % res, by="host")
            self.send(bytes([0x96, 0x03, 0x00 if res is not None else 0xF0]) + data[2:4])
        elif tag == 0x96 and len(data) >= 5:  # close_session_response
            ssnb = int.from_bytes(data[3:5], "big")
            self.sessions.pop(ssnb, None)
            self.log(event="session_closed", ssnb=ssnb, status=data[2], by="card")
        elif tag == 0x90 and len(data) >= 4:
            ssnb = int.from_bytes(data[2:4], "big")
            self.apdu(ssnb, data[4:])

    def opened(self, ssnb, res):
        if res >> 16 == RES_DT >> 16:
            self.send_apdu(ssnb, apdu(0x9F8440, bytes([self.interval])))
        elif res >> 16 == RES_MMI >> 16:
            self.send_apdu(ssnb, apdu(0x9F8801, b"\x01\x01"))  # display_control: high-level MMI
            self.show(ssnb, "main")

    def show(self, ssnb, name):
        self.screen = name
        self.log(event="mmi_screen", name=name)
        self.send_apdu(ssnb, mmi_object(name))

    def close_mmi(self, ssnb, by):
        self.screen = None
        self.log(event="mmi_closed", by=by)
        self.send(bytes([0x95, 0x02]) + ssnb.to_bytes(2, "big"))

    def mmi_apdu(self, ssnb, tag, body):
        if tag == 0x9F8800:  # the host's close_mmi
            self.close_mmi(ssnb, "host")
        elif tag == TAG_MENU_ANSW and body:
            self.log(event="menu_answ", choice=body[0])
            if body[0] == 0 and self.screen == "main":
                self.close_mmi(ssnb, "card")
            elif self.screen == "main" and body[0] in MENU_CHOICES:
                self.show(ssnb, MENU_CHOICES[body[0]])
            else:
                self.show(ssnb, "main")
        elif tag == TAG_ANSW and body:
            self.log(event="answ", status=body[0], text=body[1:].decode("latin-1"))
            self.show(ssnb, "main")

    def apdu(self, ssnb, data):
        res = self.sessions.get(ssnb)
        parsed = parse_apdu(data)
        if parsed is None or res is None:
            self.log(event="bad_apdu", ssnb=ssnb, hex=data[:64].hex())
            return
        tag, body = parsed
        self.log(event="apdu_from_host", ssnb=ssnb, resource="%08x" % res, tag="%06x" % tag, len=len(body))
        for name, enquiry in ENQUIRIES.items():
            if tag == enquiry and name in self.mute:
                self.log(event="muted", apdu=name)
                return
        if tag == 0x9F8010:  # profile_enq
            self.send_apdu(ssnb, apdu(0x9F8011, b"".join(r.to_bytes(4, "big") for r in self.announce)))
        elif tag == 0x9F8011:  # the host's profile_reply
            self.log(event="host_profile", resources=["%08x" % int.from_bytes(body[i:i + 4], "big")
                                                      for i in range(0, len(body) - 3, 4)])
        elif tag == 0x9F8012:  # profile_changed: ask the host's resources
            self.send_apdu(ssnb, apdu(0x9F8010))
        elif tag == 0x9F8020:
            menu = self.menu
            self.send_apdu(ssnb, apdu(0x9F8021, bytes([1]) + self.manufacturer.to_bytes(2, "big") +
                                      self.code.to_bytes(2, "big") + length_field(len(menu)) + menu))
        elif res >> 16 == RES_MMI >> 16 and tag != 0x9F8802:
            self.mmi_apdu(ssnb, tag, body)
        elif tag == 0x9F8022:
            self.log(event="enter_menu")
            if "enter_menu" in self.mute:
                self.log(event="muted", apdu="enter_menu")
            elif self.session_of(RES_MMI) is None:
                self.pending.insert(0, RES_MMI)
                if self.opening is None:
                    self.open_next()
        elif tag == 0x9F8030:
            ids = b"".join(c.to_bytes(2, "big") for c in self.caids) + (b"\x00" if self.odd_ca else b"")
            self.send_apdu(ssnb, apdu(0x9F8031, ids))
        elif tag == 0x9F8032:
            self.log(event="ca_pmt", ssnb=ssnb, len=len(body), hex=body.hex())
        elif tag == 0x9F8441:
            self.log(event="date_time", hex=body.hex())
        else:
            self.vendor.apdu(ssnb, res, tag, body)

    def control(self, cmd, args):
        if cmd == "open":
            self.pending.append(int(args[0], 16))
            if self.opening is None and self.conn is not None:
                self.open_next()
        elif cmd == "mute":
            if args[0] not in ENQUIRIES and args[0] not in ("create_session", "enter_menu"):
                return "error unknown enquiry"
            self.mute.add(args[0])
        elif cmd == "close":
            ssnb = self.session_of(int(args[0], 16))
            if ssnb is None:
                return "error no session"
            self.send(bytes([0x95, 0x02]) + ssnb.to_bytes(2, "big"))
        elif cmd == "refuse-create":
            self.refuse_create = True
        elif cmd == "stop":
            if args[0] not in STAGES:
                return "error unknown stage"
            self.stop = args[0]
        elif cmd == "odd-ca":
            self.odd_ca = True
        elif cmd == "tune":
            ssnb = self.session_of(RES_HC)
            if ssnb is None:
                return "error no session"
            self.send_apdu(ssnb, apdu(0x9F8400, bytes.fromhex("0001000200030004")))
        elif cmd == "screen":
            ssnb = self.session_of(RES_MMI)
            if ssnb is not None:
                self.show(ssnb, "main")
            else:
                self.pending.append(RES_MMI)
                if self.opening is None and self.conn is not None:
                    self.open_next()
        elif cmd == "apdu":
            ssnb = self.session_of(int(args[0], 16))
            if ssnb is None:
                return "error no session"
            self.send_apdu(ssnb, bytes.fromhex(args[1]))
        elif cmd in vendor_cards.COMMANDS:
            return self.vendor.control(cmd, args)
        return "ok"


def listen(path, kind):
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, kind)
    s.bind(path)
    s.listen(8)
    return s


def serve(args):
    directory, slots, buffers = None, 2, [1024]
    root, bridge, cards, ecp5_id = None, None, {}, None
    i = 0
    while i < len(args):
        if args[i] == "--dir":
            directory = args[i + 1]
        elif args[i] == "--root":
            root = args[i + 1]
        elif args[i] == "--bridge":
            bridge = args[i + 1]
        elif args[i] == "--card":
            slot, _, name = args[i + 1].partition("=")
            if slot not in ("0", "1") or name not in CARDS:
                print("bad card " + args[i + 1], file=sys.stderr)
                return 2
            cards[int(slot)] = name
        elif args[i] == "--ecp5-id":
            ecp5_id = int(args[i + 1], 16)
        elif args[i] == "--slots":
            slots = int(args[i + 1])
        elif args[i] == "--buffer":
            buffers = [int(b) for b in args[i + 1].split(",")]
        else:
            print("unknown option " + args[i], file=sys.stderr)
            return 2
        i += 2
    if directory is None or any(b < 16 or b > 65535 for b in buffers):
        print("usage: camsim serve --dir DIR [--slots N] [--buffer SIZE[,SIZE...]]", file=sys.stderr)
        return 2
    if (bridge is None) != (root is None) or bridge not in (None, "cimax", "camif"):
        print("--root and --bridge cimax|camif go together", file=sys.stderr)
        return 2
    sim = Sim(directory, slots, buffers)
    lpdu = listen(os.path.join(directory, "lpdu.sock"), socket.SOCK_SEQPACKET)
    tpdus = listen(os.path.join(directory, "tpdu.sock"), socket.SOCK_SEQPACKET)
    ctl = listen(os.path.join(directory, "ctl.sock"), socket.SOCK_STREAM)
    extra = {}
    if bridge is not None:
        for slot, name in cards.items():
            sim.cards[slot] = sim.card(name)
        sim.bridge = bridges.make_bridge(bridge, sim, root, sim.cards, {"ecp5_id": ecp5_id})
        lines, bus, _ = sim.bridge
        extra = {bus.listener: "spi-listen", lines.watch: "gpio"}
    with open(os.path.join(directory, "ready"), "w") as f:
        f.write("%d\n" % os.getpid())
    roles = {lpdu: "lpdu-listen", tpdus: "tpdu-listen", ctl: "ctl-listen"}
    roles.update(extra)
    while True:
        timeout = None
        if sim.timers:
            timeout = max(0.0, sim.timers[0][0] - time.monotonic())
        readable, _, _ = select.select(list(roles), [], [], timeout)
        while sim.timers and sim.timers[0][0] <= time.monotonic():
            heapq.heappop(sim.timers)[2]()
        for s in readable:
            role = roles[s]
            if role == "gpio":
                sim.bridge[2].reset_line(*sim.bridge[0].reset_changes())
                continue
            if role.endswith("-listen"):
                conn, _ = s.accept()
                if role == "ctl-listen":
                    conn.settimeout(5)
                roles[conn] = role[:-len("-listen")]
                continue
            try:
                data = s.recv(1 << 18 if role == "spi" else MAX_RECORD)
            except OSError:
                data = b""
            if not data:
                del roles[s]
                s.close()
                continue
            if role == "lpdu" and len(data) >= 2:
                sim.lpdu_record(s, data)
            elif role == "tpdu":
                sim.tpdu_record(s, data)
            elif role == "spi":
                try:
                    s.send(sim.bridge[1].record(data))
                except OSError:
                    pass
            elif role == "ctl":
                reply = sim.control(data.decode("utf-8", "replace").split())
                try:
                    s.sendall((reply + "\n").encode())
                except OSError:
                    pass


def ctl(args):
    if len(args) < 2:
        print("usage: camsim ctl DIR COMMAND [ARGS...]", file=sys.stderr)
        return 2
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(os.path.join(args[0], "ctl.sock"))
    s.sendall(" ".join(args[1:]).encode() + b"\n")
    reply = b""
    while not reply.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    print(reply.decode().strip())
    return 0 if reply.startswith(b"ok") or args[1] == "state" else 1


# ---- cards: what a module shows in its CIS ----

def entry(index, intface=True, default=True, iface=0x04, power=True, io=0x22, irq=0x20, dvb=True, timing=False,
          misc=False):
    return dict(index=index, intface=intface, default=default, iface=iface, power=power, io=io, irq=irq, dvb=dvb,
                timing=timing, misc=misc)


# Rows of the stored CAM profiles (the A2B ASI module needs no CI stack), a
# CAM no profile knows, a memory card, an attribute memory of null tuples
# only, and a module whose configuration register address takes three bytes.
CARDS = {
    "a2b-asi": dict(vers1=["A2B", "DVB ASI MODULE"], manfid=(0x0A2B, 0x0001), cor=0x0200,
                    entries=[entry(0x0F, irq=None)]),
    "neotion-tntsat": dict(vers1=["NEOTION", "CAM", "", ""], manfid=(0x4A60, 0x0001), cor=0x03FE,
                           entries=[entry(0x0F, power=False, io=None, irq=None), entry(0x21)]),
    "smit-kora-ciplus": dict(vers1=["SMIT", "DVB CA Module", "$compatible[ciplus=1 ciprof=1]$", ""],
                             manfid=(0xCAFE, 0xBABE), cor=0x0200, entries=[entry(0x0F, timing=True, misc=True)]),
    "smardtv-mediaguard": dict(vers1=["SmarDTV", "DVB CA Module", "", "$COMPATIBLE[CIPLUS=1]$"],
                               manfid=(0x0100, 0x0002), cor=0xFE, cor_bytes=1,
                               entries=[entry(0x0F, irq=None)]),
    "unknown": dict(vers1=["ACME", "Mystery CAM", "", ""], manfid=(0x1234, 0x5678), cor=0x0200,
                    entries=[entry(0x0F)]),
    "memory-card": dict(vers1=["Flash Co", "Memory Card 64MB"], manfid=(0x00CE, 0x0001), cor=0x0200,
                        entries=[entry(0x01, intface=False, iface=None, io=None, irq=None, dvb=False)]),
    "null-tuples": dict(vers1=[], manfid=(0, 0), cor=0x0200, entries=[], raw=bytes(1500)),
    "cor-3-bytes": dict(vers1=["ACME", "Wide COR CAM", "", ""], manfid=(0x1234, 0x0003), cor=0x010200,
                        cor_bytes=3, entries=[entry(0x0F)]),
}


def tuple_bytes(code, body):
    return bytes([code, len(body)]) + bytes(body)


def cftable_entry(e):
    body = bytearray([(0x80 if e["intface"] else 0) | (0x40 if e["default"] else 0) | e["index"]])
    if e["intface"]:
        body.append(e["iface"])
    fs = (1 if e["power"] else 0) | (0x04 if e["timing"] else 0) | (0x08 if e["io"] is not None else 0) | \
        (0x10 if e["irq"] is not None else 0) | (0x80 if e["misc"] else 0)
    body.append(fs)
    if e["power"]:
        body += bytes([0x01, 0xB5, 0x1E])  # nominal voltage 5 V, with one extension byte
    if e["timing"]:
        body += bytes([0xE3, 0x55])  # no WAIT scale, a READY speed, no reserved scale
    if e["io"] is not None:
        body.append(e["io"])
    if e["irq"] is not None:
        body.append(e["irq"])
    if e["misc"]:
        body.append(0x08)
    if e["dvb"]:
        body += tuple_bytes(0xC0, b"DVB_HOST\0") + tuple_bytes(0xC1, b"DVB_CI_MODULE\0")
    return tuple_bytes(0x1B, body)


def card_cis(card):
    if "raw" in card:
        return card["raw"]
    out = bytearray()
    out += tuple_bytes(0x1D, [0x00, 0xDB, 0x08, 0xFF])  # attribute memory: I/O device, write enabled
    strings = b"".join(s.encode() + b"\0" for s in card["vers1"])
    out += tuple_bytes(0x15, b"\x05\x00" + strings + b"\xff")
    m, c = card["manfid"]
    out += tuple_bytes(0x20, [m >> 8, m & 0xFF, c >> 8, c & 0xFF])
    size = card.get("cor_bytes", 2)
    address = [(card["cor"] >> (8 * i)) & 0xFF for i in range(size)]
    last = max(e["index"] for e in card["entries"])
    ci = tuple_bytes(0xC0, b"\x41\x02DVB_CI_V1.00\0")
    out += tuple_bytes(0x1A, bytes([size - 1, last]) + bytes(address) + b"\x03" + ci)
    for e in card["entries"]:
        out += cftable_entry(e)
    out += b"\x14\x00"  # CISTPL_NO_LINK
    out += b"\xff"
    return bytes(out)


def cis(args):
    if len(args) != 1 or args[0] not in CARDS:
        print("usage: camsim cis CARD (one of: %s)" % " ".join(CARDS), file=sys.stderr)
        return 2
    print(card_cis(CARDS[args[0]]).hex())
    return 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        return serve(sys.argv[2:])
    if len(sys.argv) >= 2 and sys.argv[1] == "ctl":
        return ctl(sys.argv[2:])
    if len(sys.argv) >= 2 and sys.argv[1] == "cis":
        return cis(sys.argv[2:])
    if len(sys.argv) == 2 and sys.argv[1] == "cards":
        print("\n".join(CARDS))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
