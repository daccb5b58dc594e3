"""The vendor resources of camsim's cards, on the card's application layer
(camsim.CamApp): the CI+ SAS resource with the NDS asynchronous messages, and
the CANAL+ Hospitality API private resource.

NDS (the card opens a session to the host's SAS resource 00961001): the host's
SAS_connect_rqst is confirmed with the status set by "nds SLOT refuse" (0 by
default).  On the host greeting the card reports its serial (static
diagnostics) and its smart card (dynamic diagnostics) and sends a challenge;
on the selector request it sends its selector bytes.  Journal:
sas_connect (app: the SAS application id), nds_from_host (number, type, hex:
the payload; for the greeting also host: the identity as the u64 it carries,
utc: the UTC_time), nds_to_host (type, hex).

CANAL+ (the card opens a session to d1745c01): answers rsm_info_enq,
morality_lvl_get_req and _set_req (keeping the level set), sw_upgrade_info_req
and sw_upgrade_start_req.  Journal: cplus_from_host (apdu: its name, hex: the
body), cplus_to_host (apdu, hex).

"app SLOT vendor=nds" or "vendor=cplus" makes the card's application one of
these CAMs: the menu, manufacturer and code of a KORA Italia Professional CAM
(an NDS CAM its stored profile knows) or of a CANAL+ hospitality CAM, and the
vendor resource among the sessions it opens; other keys still apply.

Commands (camsim ctl DIR ...; the card's application must be set with "app"):
  nds SLOT serial N             the CAM serial of the static diagnostics
  nds SLOT card STATE [NUMBER CAID]   the smart card of the dynamic diagnostics
  nds SLOT selector OUI DATA [MASKP MASKN]   hex; masks default to FF.. and 00..
  nds SLOT challenge HEX        the challenge sent after the greeting
  nds SLOT mute greeting|selector   no answer to that host message
  nds SLOT refuse STATUS        the SAS_connect_cnf status (0: connected)
  nds SLOT diag                 send both diagnostics now
  nds SLOT send HEX             send HEX as one SAS_async_msg body now
  cplus SLOT rsm STATE [CARD [HOURS [SERIAL]]]   the RSM answer: the state,
                                the card id (12 hex digits), the subscription
                                hours, the CAM serial (14 characters)
  cplus SLOT caid HEX           the CAID of the RSM answer
  cplus SLOT morality N         the level the card reports
  cplus SLOT versions PROVIDER HW FW   (hex) the sw_upgrade_info_cnf values
  cplus SLOT start-status N     the sw_upgrade_start_cnf status
  cplus SLOT mute rsm|morality|info|start   no answer to that request
  cplus SLOT progress N         send sw_upgrade_progress now
  cplus SLOT complete RESULT KEEP [ERROR]   send sw_upgrade_complete now
  cplus SLOT reset              send cam_reset_req now
"""

RES_SAS = 0x00961001
RES_CPLUS = 0xD1745C01
COMMANDS = ("nds", "cplus")

SAS_CONNECT_RQST, SAS_CONNECT_CNF, SAS_ASYNC_MSG = 0x9F9A00, 0x9F9A01, 0x9F9A07
NDS_SELECTOR_REQUEST, NDS_SELECTOR, NDS_STATIC, NDS_DYNAMIC = 0, 1, 2, 3
NDS_GREETING, NDS_CHALLENGE, NDS_CHALLENGE_RESPONSE = 10, 11, 12

CPLUS = {0x9FC000: "sw_upgrade_info_req", 0x9FC001: "sw_upgrade_info_cnf", 0x9FC002: "sw_upgrade_start_req",
         0x9FC003: "sw_upgrade_start_cnf", 0x9FC004: "sw_upgrade_progress", 0x9FC005: "sw_upgrade_complete",
         0x9FC100: "rsm_info_enq", 0x9FC101: "rsm_info_answ", 0x9FC200: "morality_lvl_set_req",
         0x9FC201: "morality_lvl_get_req", 0x9FC202: "morality_lvl_info", 0x9FC300: "cam_reset_req"}
TAG = {name: tag for tag, name in CPLUS.items()}


STANDARD = "00010041,00020041,00030041,00240041,00200041"
PRESETS = {
    "nds": {"menu": "Kora Italia Professional CAM", "manufacturer": "cafe", "code": "babe",
            "open": STANDARD + ",%08x" % RES_SAS},
    "cplus": {"menu": "CANAL+ Hospitality CAM", "manufacturer": "0c01", "code": "0001",
              "open": STANDARD + ",%08x" % RES_CPLUS},
}


def preset(cfg):
    """The application's keys with a vendor preset under them."""
    if "vendor" not in cfg:
        return cfg
    if cfg["vendor"] not in PRESETS:
        raise ValueError("unknown vendor " + cfg["vendor"])
    out = dict(PRESETS[cfg["vendor"]])
    out.update((k, v) for k, v in cfg.items() if k != "vendor")
    return out


def apdu(tag, body=b""):
    n = len(body)
    if n < 128:
        length = bytes([n])
    elif n < 256:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82]) + n.to_bytes(2, "big")
    return tag.to_bytes(3, "big") + length + body


class VendorCards:
    """The vendor side of one card's application."""

    def __init__(self, app):
        self.app = app
        # NDS
        self.serial = 12345
        self.card = (1, 799273987, 0x098C)
        self.selector = (bytes.fromhex("00015a"), bytes.fromhex("068600020103" "0007"), None, None)
        self.challenge = bytes.fromhex("01ab")
        self.nds_mute = set()
        self.refuse = 0
        self.counter = 0
        # CANAL+
        self.rsm = (0, bytes.fromhex("123456789000"), 48, "CAM0000000042A")
        self.caid = 0x0100
        self.morality = 5
        self.versions = (0x1234, 0x01020304, 0x0A0B0C0D)
        self.start_status = 1
        self.cplus_mute = set()

    def log(self, **entry):
        self.app.log(**entry)

    # ---- NDS over SAS ----

    def nds_send(self, type_, payload):
        ssnb = self.app.session_of(RES_SAS)
        if ssnb is None:
            return False
        body = bytes([self.counter]) + (len(payload) + 1).to_bytes(2, "big") + bytes([type_]) + payload
        self.counter = (self.counter + 1) & 0xFF
        self.log(event="nds_to_host", type=type_, hex=payload.hex())
        self.app.send_apdu(ssnb, apdu(SAS_ASYNC_MSG, body))
        return True

    def diagnostics(self):
        self.nds_send(NDS_STATIC, self.serial.to_bytes(4, "big"))
        state, number, caid = self.card
        extra = number.to_bytes(4, "big") + caid.to_bytes(2, "big") if state == 1 else b""
        self.nds_send(NDS_DYNAMIC, bytes([state]) + extra)

    def sas(self, ssnb, tag, body):
        if tag == SAS_CONNECT_RQST:
            self.log(event="sas_connect", app=body.hex())
            self.app.send_apdu(ssnb, apdu(SAS_CONNECT_CNF, body[:8] + bytes([self.refuse])))
            return
        if tag != SAS_ASYNC_MSG or len(body) < 4 or int.from_bytes(body[1:3], "big") != len(body) - 3:
            self.log(event="nds_bad_message", tag="%06x" % tag, hex=body[:64].hex())
            return
        number, type_, payload = body[0], body[3], body[4:]
        entry = dict(event="nds_from_host", number=number, type=type_, hex=payload.hex())
        if type_ == NDS_GREETING and len(payload) == 14:
            entry["host"] = "%016x" % int.from_bytes(payload[1:9], "little")
            entry["utc"] = payload[9:14].hex()
        self.log(**entry)
        if type_ == NDS_GREETING and "greeting" not in self.nds_mute:
            self.diagnostics()
            self.nds_send(NDS_CHALLENGE, len(self.challenge).to_bytes(2, "big") + self.challenge)
        elif type_ == NDS_SELECTOR_REQUEST and "selector" not in self.nds_mute:
            oui, data, maskp, maskn = self.selector
            maskp = maskp if maskp is not None else b"\xff" * len(data)
            maskn = maskn if maskn is not None else b"\x00" * len(data)
            self.nds_send(NDS_SELECTOR, oui + bytes([len(data)]) + data + maskp + maskn)

    # ---- CANAL+ Hospitality API ----

    def cplus_send(self, name, body=b""):
        ssnb = self.app.session_of(RES_CPLUS)
        if ssnb is None:
            return False
        self.log(event="cplus_to_host", apdu=name, hex=body.hex())
        self.app.send_apdu(ssnb, apdu(TAG[name], body))
        return True

    def cplus(self, ssnb, tag, body):
        name = CPLUS.get(tag, "%06x" % tag)
        self.log(event="cplus_from_host", apdu=name, hex=body.hex())
        if name == "rsm_info_enq" and "rsm" not in self.cplus_mute:
            state, card, hours, serial = self.rsm
            answer = serial.encode()[:14].ljust(14, b" ") + bytes([state])
            if state == 0:
                answer += card + self.caid.to_bytes(4, "big") + bytes([hours])
            self.cplus_send("rsm_info_answ", answer)
        elif name == "morality_lvl_get_req" and "morality" not in self.cplus_mute:
            self.cplus_send("morality_lvl_info", bytes([self.morality]))
        elif name == "morality_lvl_set_req" and len(body) == 1:
            self.morality = body[0]
            if "morality" not in self.cplus_mute:
                self.cplus_send("morality_lvl_info", bytes([self.morality]))
        elif name == "sw_upgrade_info_req" and "info" not in self.cplus_mute:
            provider, hw, fw = self.versions
            self.cplus_send("sw_upgrade_info_cnf", provider.to_bytes(2, "little") + hw.to_bytes(4, "little") +
                            fw.to_bytes(4, "little"))
        elif name == "sw_upgrade_start_req" and "start" not in self.cplus_mute:
            self.cplus_send("sw_upgrade_start_cnf", bytes([self.start_status]))

    # ---- the application's hooks ----

    def restart(self):
        self.counter = 0

    def apdu(self, ssnb, res, tag, body):
        """True when the APDU belonged to a vendor resource."""
        if res == RES_SAS:
            self.sas(ssnb, tag, body)
            return True
        if res == RES_CPLUS:
            self.cplus(ssnb, tag, body)
            return True
        return False

    def control(self, cmd, args):
        what, rest = args[0], args[1:]
        if cmd == "nds":
            if what == "serial":
                self.serial = int(rest[0]) & 0xFFFFFFFF
            elif what == "card":
                state = int(rest[0])
                number, caid = (int(rest[1]), int(rest[2], 16)) if len(rest) >= 3 else (0, 0)
                self.card = (state, number, caid)
            elif what == "selector":
                data = bytes.fromhex(rest[1])
                masks = (bytes.fromhex(rest[2]), bytes.fromhex(rest[3])) if len(rest) >= 4 else (None, None)
                self.selector = (bytes.fromhex(rest[0])[:3].rjust(3, b"\0"), data) + masks
            elif what == "challenge":
                self.challenge = bytes.fromhex(rest[0])
            elif what == "mute":
                self.nds_mute.add(rest[0])
            elif what == "refuse":
                self.refuse = int(rest[0]) & 0xFF
            elif what == "diag":
                if self.app.session_of(RES_SAS) is None:
                    return "error no session"
                self.diagnostics()
            elif what == "send":
                ssnb = self.app.session_of(RES_SAS)
                if ssnb is None:
                    return "error no session"
                self.app.send_apdu(ssnb, apdu(SAS_ASYNC_MSG, bytes.fromhex(rest[0])))
            else:
                return "error unknown nds command"
            return "ok"
        if what == "rsm":
            state = int(rest[0])
            card = bytes.fromhex(rest[1]) if len(rest) > 1 else self.rsm[1]
            hours = int(rest[2]) if len(rest) > 2 else self.rsm[2]
            serial = rest[3] if len(rest) > 3 else self.rsm[3]
            self.rsm = (state, card[:6].ljust(6, b"\0"), hours & 0xFF, serial)
        elif what == "caid":
            self.caid = int(rest[0], 16)
        elif what == "morality":
            self.morality = int(rest[0]) & 0xFF
        elif what == "versions":
            self.versions = tuple(int(x, 16) for x in rest[:3])
        elif what == "start-status":
            self.start_status = int(rest[0]) & 0xFF
        elif what == "mute":
            self.cplus_mute.add(rest[0])
        elif what in ("progress", "complete", "reset"):
            body = bytes(int(x) & 0xFF for x in rest)
            name = {"progress": "sw_upgrade_progress", "complete": "sw_upgrade_complete",
                    "reset": "cam_reset_req"}[what]
            if not self.cplus_send(name, body):
                return "error no session"
        else:
            return "error unknown cplus command"
        return "ok"
