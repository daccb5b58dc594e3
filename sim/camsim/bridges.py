"""The CI bridges of the module board as camsim serves them under a platform
root: the SPI bus at ROOT/dev/spidev0.0 (a SOCK_SEQPACKET socket, one record
per call of the task's SPI access), the SPI sysfs entry and GPIO lines 7
(the bridge's interrupt, active low, written here) and 111 (the bridge's
reset or configuration line, watched here), and behind them either the
CIMaX+ chip or the ECP5 FPGA with the CAM interface core, each joined to
the cards' link layer of camsim.
"""
import ctypes
import os
import random
import socket
import struct
import time

REQUEST = struct.Struct("<III")        # op, value, transfer count
TRANSFER = struct.Struct("<IIHBB")     # length, speed, delay, bits, flags
ANSWER = struct.Struct("<iiI")         # result, errno, length
OP_WR_MODE, OP_RD_MODE, OP_WR_SPEED, OP_RD_SPEED, OP_MESSAGE = 1, 2, 3, 4, 5
F_TX, F_RX, F_CS = 1, 2, 4
MAX_TRANSFERS = 16
EIO, EINVAL = 5, 22

IN_MODIFY, IN_CLOSE_WRITE = 0x2, 0x8

CHANNEL = ("CamA", "CamB")


class Card:
    """A module in a slot: its CIS, configuration register and the LPDUs it
    has for the host."""

    def __init__(self, name, cis, cor):
        self.name = name
        self.cis = cis
        self.cor = cor
        self.to_host = []
        self.irq = False
        self.configured = False
        self.rdy_low = False
        self.ciplus_iir = False
        self.faults = set()          # I/O faults of the interface core: we, re, busy, bigsize


class Lines:
    """The platform root's SPI sysfs entry and GPIO lines."""

    def __init__(self, root):
        self.root = root
        sysfs = os.path.join(root, "sys/bus/spi/devices/spi0.0")
        os.makedirs(sysfs, exist_ok=True)
        with open(os.path.join(sysfs, "modalias"), "w") as f:
            f.write("spi:spidev\n")
        gpio = os.path.join(root, "sys/class/gpio")
        os.makedirs(gpio, exist_ok=True)
        for leaf in ("export", "unexport"):
            open(os.path.join(gpio, leaf), "w").close()
        for line, level in ((7, "1"), (111, "0")):
            d = os.path.join(gpio, "gpio%d" % line)
            os.makedirs(d, exist_ok=True)
            for leaf, text in (("direction", "in"), ("edge", "none"), ("value", level)):
                with open(os.path.join(d, leaf), "w") as f:
                    f.write(text + "\n")
        self.irq_fd = os.open(os.path.join(gpio, "gpio7/value"), os.O_WRONLY)
        self.irq_level = 1
        self.reset_path = os.path.join(gpio, "gpio111/value")
        self.reset_level = 0
        libc = ctypes.CDLL(None, use_errno=True)
        self.watch = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        libc.inotify_add_watch(self.watch, self.reset_path.encode(), IN_MODIFY | IN_CLOSE_WRITE)

    def assert_irq(self, asserted):
        level = 0 if asserted else 1
        if level != self.irq_level:
            self.irq_level = level
            os.pwrite(self.irq_fd, b"0" if asserted else b"1", 0)

    def reset_changes(self):
        """The reset line's value after the writes seen, and how many there were."""
        writes = 0
        try:
            data = os.read(self.watch, 4096)
        except BlockingIOError:
            data = b""
        i = 0
        while i + 16 <= len(data):
            _, mask, _, length = struct.unpack_from("<iIII", data, i)
            if mask & IN_MODIFY:
                writes += 1
            i += 16 + length
        with open(self.reset_path, "rb") as f:
            text = f.read(3)
        level = 1 if text[:1] == b"1" else 0
        return level, writes


class Bus:
    """The SPI bus: the device socket and its calls, counted."""

    def __init__(self, root, sim, device):
        self.sim = sim
        self.device = device
        path = os.path.join(root, "dev/spidev0.0")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.exists(path):
            os.unlink(path)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        self.listener.bind(path)
        self.listener.listen(4)
        self.mode = 0
        self.speed = 0
        self.messages = 0
        self.bytes = 0
        self.fail_messages = 0

    def record(self, data):
        """One request record: the answer record."""
        if len(data) < REQUEST.size:
            return ANSWER.pack(-1, EINVAL, 0)
        op, value, count = REQUEST.unpack_from(data)
        if op == OP_WR_MODE:
            self.mode = value
            return ANSWER.pack(0, 0, 0)
        if op == OP_WR_SPEED:
            self.speed = value
            return ANSWER.pack(0, 0, 0)
        if op in (OP_RD_MODE, OP_RD_SPEED):
            return ANSWER.pack(0, 0, 4) + struct.pack("<I", self.mode if op == OP_RD_MODE else self.speed)
        if op != OP_MESSAGE or count == 0 or count > MAX_TRANSFERS or len(data) < REQUEST.size + count * TRANSFER.size:
            return ANSWER.pack(-1, EINVAL, 0)
        transfers = []
        at = REQUEST.size + count * TRANSFER.size
        for i in range(count):
            length, _, _, _, flags = TRANSFER.unpack_from(data, REQUEST.size + i * TRANSFER.size)
            tx = None
            if flags & F_TX:
                tx = bytes(data[at:at + length])
                if len(tx) != length:
                    return ANSWER.pack(-1, EINVAL, 0)
                at += length
            transfers.append((length, tx, bool(flags & F_RX), bool(flags & F_CS)))
        self.messages += 1
        self.bytes += sum(t[0] for t in transfers)
        if self.fail_messages > 0:
            self.fail_messages -= 1
            self.sim.log(bridge=self.device.NAME, event="spi-refused")
            return ANSWER.pack(-1, EIO, 0)
        received = self.device.message(self, transfers)
        total = sum(t[0] for t in transfers)
        return ANSWER.pack(total, 0, len(received)) + received


class Cimax:
    """The CIMaX+ chip: registers, firmware download with its checksum and
    BIST, register scripts, module commands, events and the interrupt line."""

    NAME = "cimax"

    def __init__(self, sim, lines, cards):
        self.sim = sim
        self.lines = lines
        self.cards = cards           # by the task's slot; chip channel = slot ^ 1
        self.fail = set()
        self.mutate = 0
        self.rate = {0: 1128, 1: 1128}
        self.answers = {}            # slot -> the raw answer to its next module command
        self.chip_reset()

    def chip_reset(self):
        self.regs = bytearray(0x10000)
        self.regs[0x004B] = 0
        self.checksum = 0
        self.fw_running = False
        self.out = bytearray()
        self.events = []
        self.update_line()

    # ---- the line ----

    def update_line(self):
        self.lines.assert_irq(bool(self.out) or bool(self.events))

    def respond(self, frame):
        if self.mutate > 0:
            self.mutate -= 1
            frame = bytearray(frame)
            for _ in range(random.randint(1, 3)):
                frame[random.randrange(len(frame))] = random.randrange(256)
            frame = bytes(frame)
        self.out += frame
        self.update_line()

    def module_response(self, channel, code, payload=b""):
        self.respond(bytes([code | (0x80 if channel else 0), 0x01, len(payload) >> 8, len(payload) & 0xFF]) + payload)

    def event(self, channel, code, payload=b""):
        if self.fw_running:
            self.events.append((channel, code, payload))
            self.update_line()

    # ---- registers ----

    def read_register(self, address):
        if address == 0x0018:
            mode = 0 if "mode" in self.fail else self.bus_mode & 3
            return mode << 3
        if address == 0x0009:
            return self.regs[address]
        if address == 0x0207 or address == 0x0208:
            channel = address - 0x0207
            return 1 if self.cards.get(channel ^ 1) is not None else 0
        if address in (0x02C5, 0x02C6, 0x02C7, 0x02C8):
            slot = 0 if address < 0x02C7 else 1
            value = self.rate[slot]
            return value & 0xFF if address in (0x02C5, 0x02C7) else value >> 8
        return self.regs[address]

    def write_register(self, address, value):
        self.regs[address] = value
        if address == 0x020D:
            if value == 0x01 and "settle" not in self.fail:
                self.regs[0x0202] |= 0x20
            elif value == 0x03:
                self.regs[0x0202] &= ~0x20 & 0xFF
                self.sim.log(bridge="cimax", event="modules-power-off")
        if address == 0x0082 and value == 0x0F:
            expected = self.regs[0x0080] | (self.regs[0x0081] << 8)
            ok = expected == self.checksum and "bist" not in self.fail
            self.regs[0x0009] = 2 if ok else 1
            self.sim.log(bridge="cimax", event="bist", checksum=expected, computed=self.checksum, ok=ok)

    def fold(self, data):
        c = self.checksum
        for b in data:
            feedback = (b & 1) ^ (bin(c & 0x88B7).count("1") & 1)
            c = (((c << 1) & 0xFF00) | ((b ^ (c << 1)) & 0xFE) | feedback) & 0xFFFF
        self.checksum = c

    # ---- the bus ----

    def message(self, bus, transfers):
        self.bus_mode = bus.mode
        received = bytearray()
        if any(t[1] is not None for t in transfers) and any(t[2] for t in transfers):
            # the chip's frames are written and read in messages of their own
            self.sim.log(bridge="cimax", event="foreign-message", hex=b"".join(t[1] or b"" for t in transfers).hex())
            return bytes(sum(t[0] for t in transfers if t[2]))
        written = b"".join(t[1] for t in transfers if t[1] is not None)
        if written:
            self.frame(written)
        for length, _, rx, _ in transfers:
            if rx:
                part = bytes(self.out[:length])
                del self.out[:length]
                received += part + bytes(length - len(part))
        if any(t[2] for t in transfers):
            self.update_line()
        return bytes(received)

    def frame(self, data):
        if len(data) < 4:
            self.sim.log(bridge="cimax", event="short-frame", hex=data.hex())
            return
        h = data[:4]
        body = data[4:]
        if h[0] == 0x7F:
            address, count = (h[1] << 8) | h[2], h[3]
            if len(body) != count:
                self.sim.log(bridge="cimax", event="bad-register-write", addr=address)
                return
            if 0x8000 <= address < 0xD000 or address >= 0xFFFA:
                self.fold(body)
            for i, b in enumerate(body):
                self.write_register((address + i) & 0xFFFF, b)
            self.sim.log(bridge="cimax", op="reg-write", addr=address, count=count,
                         value=body[0] if count == 1 else None)
            self.respond(bytes([0x4D, h[1], h[2], 0x00]))
        elif h[0] == 0xFF:
            address, count = (h[1] << 8) | h[2], h[3]
            values = bytes(self.read_register((address + i) & 0xFFFF) for i in range(count))
            self.sim.log(bridge="cimax", op="reg-read", addr=address, count=count,
                         value=values[0] if count == 1 else None)
            self.respond(bytes([0x4C, h[1], h[2], count]) + values)
        elif h == b"\0\0\0\0":
            self.sim.log(bridge="cimax", op="fw-start", ok=self.regs[0x0009] == 2)
            if self.regs[0x0009] == 2:
                self.fw_running = True
                self.respond(b"\x4B\x00\x00\x00")
        else:
            self.module_command(h, body)

    def module_command(self, h, body):
        command, channel = h[0] & 0x7F, h[0] >> 7
        length = (h[2] << 8) | h[3]
        if command == 0x0D:
            if self.events:
                channel, code, payload = self.events.pop(0)
                self.module_response(channel, code, payload)
            else:
                self.respond(b"\x55\x01\x00\x00")
            return
        slot = channel ^ 1
        card = self.cards.get(slot)
        self.sim.log(bridge="cimax", op="module", slot=slot, command=command, len=length)
        if slot in self.answers:
            self.respond(self.answers.pop(slot))
            return
        if h[1] != 0x01 or len(body) != length:
            self.module_response(channel, 0x4A, b"\x02\x01")
            return
        if card is None:
            self.module_response(channel, 0x49)
            return
        if command == 0x01:
            if card.rdy_low:
                self.module_response(channel, 0x56, b"\x00")
                return
            card.to_host = []
            card.configured = False
            self.sim.lpdu_record(self.sink(slot), bytes([3, slot]))
            self.module_response(channel, 0x40)
        elif command == 0x02:
            self.module_response(channel, 0x41, card.cis)
        elif command == 0x03:
            if len(body) < 6 or ((body[0] << 8) | body[1]) != card.cor & 0xFFFF:
                self.module_response(channel, 0x4A, b"\x03\x02")
                return
            card.irq = body[5] == 0x41
            card.configured = True
            self.sim.log(bridge="cimax", event="cor", slot=slot, addr=(body[0] << 8) | body[1], value=body[2],
                         irq=card.irq)
            self.module_response(channel, 0x42)
        elif command == 0x04:
            if length != 2:
                self.module_response(channel, 0x4A, b"\x04\x02")
                return
            self.negotiated = None
            self.sim.lpdu_record(self.sink(slot), bytes([1, slot]) + body)
            agreed = self.sim.slots[slot].agreed
            self.module_response(channel, 0x43, bytes([agreed >> 8, agreed & 0xFF]))
        elif command == 0x05:
            if card.to_host:
                self.module_response(channel, 0x4E)
                return
            self.module_response(channel, 0x44)
            self.sim.lpdu_record(self.sink(slot), bytes([2, slot]) + body)
        elif command == 0x06:
            if not card.to_host:
                self.module_response(channel, 0x4A, b"\x06\x01")
                return
            self.module_response(channel, 0x46, card.to_host.pop(0))
            if card.to_host:
                self.event(channel, 0x4E)
        elif command == 0x0E:
            self.module_response(channel, 0x57, b"\x80" if card.to_host else b"\x00")
        else:
            self.module_response(channel, 0x4A, b"\x01\x01")

    def sink(self, slot):
        chip = self

        class Sink:
            def send(self, record):
                if record[0] == 2:
                    card = chip.cards.get(slot)
                    if card is None:
                        return
                    card.to_host.append(bytes(record[2:]))
                    if len(card.to_host) == 1:
                        chip.event(slot ^ 1, 0x4E)
        return Sink()

    # ---- the lines and cards ----

    def reset_line(self, level, writes):
        if level == 1:
            self.held = True
        elif getattr(self, "held", False) or writes >= 2:
            self.held = False
            self.sim.log(bridge="cimax", event="chip-reset")
            self.chip_reset()

    def presence(self, slot):
        self.event(slot ^ 1, 0x45, b"\x01" if self.cards.get(slot) is not None else b"\x00")

    def counters(self):
        return {}


class Camif:
    """The ECP5 FPGA: its configuration port (identifier, status, bitstream
    burst) and, once configured, the CAM interface core (core registers,
    the modules' I/O registers and attribute memory, TS sync)."""

    NAME = "camif"
    ACCEPTED = (0x01113043, 0x41113043, 0x81112043, 0x21111043, 0x01112043)

    def __init__(self, sim, lines, cards, identifier, bitstream):
        self.sim = sim
        self.lines = lines
        self.cards = cards           # by the task's slot; core port = slot ^ 1
        self.identifier = identifier
        self.bitstream = bitstream
        self.fail = set()
        self.mutate = 0
        self.rate = {0: 1128, 1: 1128}   # a rate of 0 loses the TS sync
        self.answers = {}
        self.unconfigure()

    def unconfigure(self):
        self.configured = False
        self.enabled = False
        self.burst = None            # bytes of a bitstream burst under way
        self.received = b""
        self.regs = bytearray(0x1000)
        self.regs[0x0000], self.regs[0x0001] = 0x00, 0x13
        self.pending_read = None     # data of the last read command, until fetched
        self.ports = [dict(control=0, rdy_at=None, reset=False, cmd=0, size_for_host=None, agreed_by_sw=False,
                           wrote_size=None) for _ in range(2)]
        self.latched = 0
        self.lines.assert_irq(False)

    # ---- the lines ----

    def reset_line(self, level, writes):
        if level == 0 and self.configured:
            self.sim.log(bridge="camif", event="fpga-reset")
            self.unconfigure()
        elif level == 1:
            self.sim.log(bridge="camif", event="programn-high")

    def raise_irq(self):
        self.lines.assert_irq(True)

    def presence(self, slot):
        self.sim.log(bridge="camif", event="presence", slot=slot, present=self.cards.get(slot) is not None)
        if self.configured:
            self.raise_irq()

    # ---- the configuration port ----

    def config_message(self, transfers):
        first = transfers[0][1] or b""
        if self.burst is not None:
            for length, tx, _, cs in transfers:
                self.burst += tx or bytes(length)
                if not cs:
                    data = bytes(self.burst)
                    self.burst = None
                    self.received = data
                    self.sim.log(bridge="camif", op="burst-end", len=len(data))
            return b""
        if len(first) < 4:
            return b""
        command = first[0]
        if command == 0x7A:
            self.burst = bytearray()
            self.sim.log(bridge="camif", op="burst-start")
            return b""
        value = None
        if command == 0xE0:
            value = self.identifier
        elif command == 0x3C:
            done = self.received == self.bitstream and self.enabled
            value = (0x600 if self.enabled else 0) | (0x100 if done else 0)
        elif command == 0xC6:
            self.enabled = True
        elif command == 0x0E:
            self.received = b""
        elif command == 0x26:
            if self.enabled and self.received == self.bitstream:
                self.configured = True
            self.enabled = False
        self.sim.log(bridge="camif", op="config", command=command, configured=self.configured)
        if value is not None and len(transfers) > 1 and transfers[1][2]:
            return value.to_bytes(4, "big")[:transfers[1][0]] + bytes(max(0, transfers[1][0] - 4))
        return bytes(sum(t[0] for t in transfers if t[2]))

    # ---- the core ----

    def status(self):
        word = 0
        if "core-error" in self.fail:
            word |= 0x4000
        if "stuck" in self.fail:
            word |= 0x2000
        for port in (0, 1):
            slot = port ^ 1
            card = self.cards.get(slot)
            if card is not None:
                word |= 1 << port
                st = self.io_status(port)
                if not (self.ports[port]["cmd"] & 0x80 and st & 0x80):
                    word |= 0x10 << port     # no interrupt request
            else:
                word |= 0x10 << port
        if self.pending_read is not None:
            word |= 0x1000
        return word

    def io_status(self, port):
        card = self.cards.get(port ^ 1)
        if card is None:
            return 0
        st = 0
        pstate = self.ports[port]
        if card.to_host or pstate["size_for_host"] is not None:
            st |= 0x80
        if card.configured and not card.to_host and "busy" not in card.faults:
            st |= 0x40
        if card.ciplus_iir:
            st |= 0x10
        if "we" in card.faults:
            st |= 0x02
        if "re" in card.faults:
            st |= 0x01
        return st

    def ready(self, port):
        p = self.ports[port]
        card = self.cards.get(port ^ 1)
        if card is None or card.rdy_low or p["control"] & 0x02 or p["rdy_at"] is None:
            return False
        return time.monotonic() >= p["rdy_at"]

    def read_register(self, address):
        if address == 0x0001 and "version" in self.fail:
            return 0x12
        if address < 0x0100:
            return self.regs[address]
        port = (address - 0x0100) // 16
        offset = (address - 0x0100) % 16
        if port > 1:
            return 0
        card = self.cards.get(port ^ 1)
        if offset == 0:
            return (1 if card is not None else 0) | (2 if self.ready(port) else 0)
        if offset == 1:
            return self.ports[port]["control"]
        if offset == 4:
            return 3 if card is not None and self.rate[port ^ 1] else 0
        return self.regs[address & 0xFFF]

    def write_register(self, address, value):
        if address >= 0x0100 and address < 0x0120 and (address - 0x0100) % 16 == 1:
            port = (address - 0x0100) // 16
            p = self.ports[port]
            old = p["control"]
            p["control"] = value
            if value & 0x02:
                p["rdy_at"] = None
            elif value & 0x01 and (old & 0x02 or not old & 0x01):
                p["rdy_at"] = time.monotonic() + 0.03
                card = self.cards.get(port ^ 1)
                if card is not None:
                    card.configured = False
                    card.ciplus_iir = False
                    card.to_host = []
                    self.sim.lpdu_record(self.sink(port ^ 1), bytes([3, port ^ 1]))
            if value == 0:
                p["rdy_at"] = None
            self.sim.log(bridge="camif", event="port-control", slot=port ^ 1, value=value)
        if address < 0x1000:
            self.regs[address] = value

    def read_io(self, port, reg, count):
        card = self.cards.get(port ^ 1)
        p = self.ports[port]
        if card is None:
            return bytes(count)
        if reg == 1:
            return bytes([self.io_status(port)]) * count
        if reg == 2:
            data = self.host_data(port)
            n = len(data) if data is not None else 0
            if "bigsize" in card.faults:
                n = 2000
            return bytes([n & 0xFF, n >> 8])[:count] + bytes(max(0, count - 2))
        if reg == 0:
            data = self.host_data(port)
            if data is None:
                return bytes(count)
            if p["size_for_host"] is not None:
                p["size_for_host"] = None
            else:
                card.to_host.pop(0)
                if card.to_host:
                    self.raise_irq_if_enabled(port)
            return data[:count] + bytes(max(0, count - len(data)))
        return bytes(count)

    def host_data(self, port):
        p = self.ports[port]
        card = self.cards.get(port ^ 1)
        if p["size_for_host"] is not None:
            return p["size_for_host"]
        if card is not None and card.to_host:
            return card.to_host[0]
        return None

    def raise_irq_if_enabled(self, port):
        if self.ports[port]["cmd"] & 0x80:
            self.raise_irq()

    def write_io(self, port, reg, data):
        slot = port ^ 1
        card = self.cards.get(slot)
        p = self.ports[port]
        if card is None:
            return
        if reg == 1:
            value = data[-1]
            p["cmd"] = value
            if value == 0x08:
                self.sim.log(bridge="camif", event="rs", slot=slot)
                card.to_host = []
                card.ciplus_iir = False
                p["size_for_host"] = None
                self.sim.lpdu_record(self.sink(slot), bytes([3, slot]))
            elif value == 0x04:
                size = self.sim.slots[slot].buffer_size
                p["size_for_host"] = bytes([size >> 8, size & 0xFF])
            elif value == 0x02:
                p["agreed_by_sw"] = True
            elif value & 0x7F == 0:
                p["agreed_by_sw"] = p["agreed_by_sw"] and False
        elif reg == 2:
            p["wrote_size"] = data[0] | (data[1] << 8) if len(data) >= 2 else None
        elif reg == 0:
            if p["cmd"] & 0x7F == 0x02 or p["agreed_by_sw"]:
                p["agreed_by_sw"] = False
                self.sim.lpdu_record(self.sink(slot), bytes([1, slot]) + bytes(data[:2]))
                self.sim.log(bridge="camif", event="agreed", slot=slot, size=self.sim.slots[slot].agreed)
            else:
                self.sim.lpdu_record(self.sink(slot), bytes([2, slot]) + bytes(data))

    def sink(self, slot):
        core = self

        class Sink:
            def send(self, record):
                if record[0] == 2:
                    card = core.cards.get(slot)
                    if card is None:
                        return
                    card.to_host.append(bytes(record[2:]))
                    core.raise_irq_if_enabled(slot ^ 1)
        return Sink()

    def core_message(self, transfers):
        length, tx, rx, _ = transfers[0]
        tx = tx or bytes(length)
        code = tx[0] if tx else 0
        out = bytearray(length)
        if code in (0x80, 0x81):
            word = self.status() if code == 0x81 else self.latched
            if code == 0x80:
                self.latched = self.status()
                word = self.latched
                self.lines.assert_irq(False)
            out[0:2] = bytes([word >> 8, word & 0xFF])[:length]
        elif code == 0x82:
            data = self.pending_read or b""
            self.pending_read = None
            word = self.status()
            out[0:2] = bytes([word >> 8, word & 0xFF])[:length]
            n = max(0, length - 2)
            out[2:2 + n] = (data + bytes(n))[:n]
        elif code in (0x84, 0x85, 0x86) and length >= 5:
            address, count = (tx[1] << 8) | tx[2], (tx[3] << 8) | tx[4]
            self.pending_read = self.read(code, address, count)
            if self.mutate > 0:
                self.mutate -= 1
                garbled = bytearray(self.pending_read or b"\0")
                garbled[random.randrange(len(garbled))] = random.randrange(256)
                self.pending_read = bytes(garbled)
        elif code in (0x88, 0x89, 0x8A) and length >= 5:
            address, count = (tx[1] << 8) | tx[2], (tx[3] << 8) | tx[4]
            self.write(code, address, tx[5:5 + count])
        else:
            self.sim.log(bridge="camif", event="unknown-command", hex=tx[:8].hex())
        return bytes(out) if rx else b""

    def read(self, code, address, count):
        if code == 0x86:
            port, a = (address - 0x4000) // 0x1000, (address - 0x4000) % 0x1000
            card = self.cards.get(port ^ 1) if port in (0, 1) else None
            cis = card.cis if card is not None else b""
            data = bytes(cis[a // 2 + i] if a // 2 + i < len(cis) else 0xFF for i in range(count))
            return data
        if 0x0200 <= address < 0x0220:
            port, reg = (address - 0x0200) // 16, (address - 0x0200) % 16
            return self.read_io(port, reg, count)
        data = bytes(self.read_register(address + i) for i in range(count))
        if count <= 2:
            self.sim.log(bridge="camif", op="reg-read", addr=address, count=count, value=data[0] if data else None)
        return data

    def write(self, code, address, data):
        if code == 0x8A:
            port, a = (address - 0x4000) // 0x1000, (address - 0x4000) % 0x1000
            card = self.cards.get(port ^ 1) if port in (0, 1) else None
            if card is not None and a == card.cor and data:
                card.configured = True
                self.sim.log(bridge="camif", event="cor", slot=port ^ 1, addr=a, value=data[0])
            return
        if 0x0200 <= address < 0x0220:
            port, reg = (address - 0x0200) // 16, (address - 0x0200) % 16
            self.write_io(port, reg, data)
            return
        for i, b in enumerate(data):
            self.write_register(address + i, b)
        self.sim.log(bridge="camif", op="reg-write", addr=address, count=len(data), value=data[0] if data else None)

    def message(self, bus, transfers):
        if not self.configured:
            return self.config_message(transfers)
        if len(transfers) != 1:
            self.sim.log(bridge="camif", event="foreign-message")
            return bytes(sum(t[0] for t in transfers if t[2]))
        return self.core_message(transfers)


def synthetic_file(path, size, seed):
    """A stand-in for a firmware file of the board: size bytes of a fixed
    pseudo-random sequence, written unless the root already has the file."""
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    r = random.Random(seed)
    with open(path, "wb") as f:
        f.write(bytes(r.randrange(256) for _ in range(size)))


def make_bridge(kind, sim, root, cards, options):
    lines = Lines(root)
    synthetic_file(os.path.join(root, "lib/firmware/cimax_spidvb_211.bin"), 0x10000, 211)
    synthetic_file(os.path.join(root, "lib/firmware/camif_xtq.bit"), 9000, 0xEC5)
    if kind == "cimax":
        device = Cimax(sim, lines, cards)
    elif kind == "camif":
        with open(os.path.join(root, "lib/firmware/camif_xtq.bit"), "rb") as f:
            bitstream = f.read()
        identifier = options.get("ecp5_id")
        device = Camif(sim, lines, cards, 0x41113043 if identifier is None else identifier, bitstream)
    else:
        raise ValueError("unknown bridge " + kind)
    bus = Bus(root, sim, device)
    return lines, bus, device
