#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The targets read their input through FuzzedDataProvider: numbers are taken from the end of
the input and texts from the front (a text ends at a backslash followed by another
character), so every seed is its texts first and its numbers, in reverse order, last.
"""
import os
import sys

STX, ETX, ETB = b"\x02", b"\x03", b"\x17"


def hexb(v, n=2):
    return ("%0*X" % (n, v & (16 ** n - 1))).encode()


def frame(opc, args=(), ext=None, raw_ext=None):
    body = hexb(opc) + hexb(len(args), 4) + b"".join(hexb(a) for a in args)
    f = STX + body + hexb(sum(body)) 
    if ext is not None:
        e = hexb(len(ext), 4) + b"".join(hexb(a) for a in ext)
        return f + ETB + e + hexb(sum(e)) + ETX
    if raw_ext is not None:
        n = len(raw_ext)
        return f + ETB + b"&b" + bytes([n >> 8, n & 255]) + bytes(raw_ext) + b"\x00" + ETX
    return f + ETX


def datagram(opc, args=(), ext=None):
    d = bytes([opc, len(args) >> 8, len(args) & 255]) + bytes(args) + b"\x00"
    if ext is not None:
        d += b"\x17\x26\x62" + bytes([len(ext) >> 8, len(ext) & 255]) + bytes(ext)
    return d


def text(t):
    # A text for ConsumeRandomLengthString: backslashes doubled, then the terminator.
    return t.replace(b"\\", b"\\\\") + b"\\X"


FRAMES = [
    ("testlink", frame(0x00)),
    ("hotreset", frame(0x01)),
    ("firmware", frame(0x02, [3, 85])),
    ("cfg", frame(0x03, [1, 2, 3, 4, 5, 6])),
    ("key", frame(0x80, [0x31])),
    ("track", frame(0x81, [1] + list(b"1234567890"))),
    ("input", frame(0x60, [2])),
    ("fp", frame(0x82, [0x55, 0xAA, 1, 0], ext=[0x55, 0xAA, 0x01, 0x00])),
    ("terminal", frame(0xA1, [0x41, 0])),
    ("config", frame(0x09, [1, 7])),
    ("users", frame(0x70, [0, 5])),
    ("crash", frame(0x0E, [1, 2, 3])),
    ("gcr", frame(0xBD, [1, 2])),
    ("trama_ext", frame(0x7E, [0x11, 0x22], ext=[0x43])),
    ("trama_raw", frame(0x7E, [0x11], raw_ext=[1, 2, 3])),
    ("err", frame(0xFF, [1])),
    ("fe", frame(0xFE, [1])),
]


def receive_seed(model, variant, link, calls, pieces):
    # Model, variant and link kind first; then numbers from the end: the count of calls, the
    # calls, for each piece an operation (2 = bytes), and finally a tick.
    tail = [len(calls)] + list(calls)
    front = b""
    for p in pieces:
        tail.append(2)
        front += text(p)
    tail += [0, 5]
    return bytes([model, variant, link]) + front + bytes(reversed(tail))


def main(root):
    out = {}
    for i, (name, f) in enumerate(FRAMES):
        model = 1 + i % 10
        out.setdefault("receive", {})[name] = receive_seed(model, i & 1, i % 2, [0, i % 29], [f])
        out["receive"][name + "_split"] = receive_seed(model, 0, 0, [i % 29], [f[:5], b"noise" + f[5:]])
    out["receive"]["udp_trama"] = receive_seed(5, 0, 2, [28], [datagram(0x7E, [0x11, 0x22])])
    out["receive"]["noise_then_frame"] = receive_seed(10, 1, 1, [0, 1, 2], [b"\x02zz\x17&b\x00", frame(0)])

    dg = {
        "testlink": datagram(0x00),
        "firmware": datagram(0x02, [3, 85]),
        "trama": datagram(0x7E, [0x11, 0x22]),
        "trama_ext": datagram(0x7E, [0x11], ext=[1, 2, 3]),
        "fp": datagram(0x82, [0x55, 0xAA], ext=[0x55, 0xAA, 0, 1]),
        "key": datagram(0x80, [0x31]),
        "users": datagram(0x70, [0, 5]),
    }
    out["datagram"] = {k: bytes([5 + i % 6, i & 1]) + v for i, (k, v) in enumerate(dg.items())}

    # Fingerprint: a bool byte (odd: named instruction) and index from the end, Ins and Data texts
    # from the front.
    fpin = {
        "passthrough": (b">>", b"\x55\xaa\x01\x00"),
        "short": (b"01", b"0000000000000000"),
        "ff": (b"FF", b"55AA0100000000000000000000"),
        "fimff": (b"FIMFF", b"00000001000000000000000000000000" + b"00000000"),
        "fim01": (b"FIM01", b""),
        "fim35": (b"FIM35", b"0102030405"),
        "shortanswer": (b"01", b"\x55\xaa\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"),
        "fimanswer": (b"FIMFF", b"\x7e" + b"\x00" * 24),
    }
    out["fingerprint"] = {k: text(i) + text(d) + b"\x00" for k, (i, d) in fpin.items()}

    # Surface: a link kind first, then from the end per call an operation (>= 3: a call), the method index, the count
    # of given arguments; arguments come from whatever follows.
    out["surface"] = {
        "calls": b"\x01127.0.0.1\\X" + bytes(reversed([9, 5, 0, 9, 0, 0, 9, 9, 0, 1, 0, 5])),
        "udp": b"\x02127.0.0.1\\X" + text(datagram(0x00)) + bytes(reversed([9, 6, 1, 9, 9, 0, 1, 0])),
        "serial": b"\x00" + text(frame(0x00)) + bytes(reversed([9, 3, 0, 9, 9, 0, 1, 0])),
    }

    for target, seeds in out.items():
        d = os.path.join(root, target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as fh:
                fh.write(data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus"))
