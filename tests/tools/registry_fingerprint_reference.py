#!/usr/bin/env python3
"""Independent reference for the registry fingerprints of the small state
used in tests/registry/digest_test.cpp. Pure Python integers: SHA-256 from
hashlib, secp256k1 arithmetic written out here. Prints the state digest and
the multiset commitment as 64 hex digits each.

    python3 tests/tools/registry_fingerprint_reference.py
"""
import hashlib
import struct

P = 2**256 - 2**32 - 977


def le64(v):
    return struct.pack('<q', v)


def name_record(name, owner, st, lease, seller, seller_type, price, offer, buyer, burn, pay, reserve):
    return (bytes([len(name)]) + name + owner + bytes([st & 0xff]) + le64(lease) + seller +
            bytes([seller_type]) + le64(price) + le64(offer) + buyer + le64(burn) + le64(pay) +
            le64(reserve))


def commit_record(c, height, tx_index, time):
    return c + le64(height) + struct.pack('<I', tx_index) + le64(time)


def mark_record(owner, height):
    return owner + le64(height)


Z20 = bytes(20)
# Array order as the test builds it; the digest sorts, the commitment does not care.
NAMES = [
    (b'ab', b'\x11' * 20, 1, 1700000000, b'\x22' * 20, 0, 500000000, 1699990000, Z20, 0, 0, 0),
    (b'a', b'\x33' * 20, 0, 1710000000, Z20, 0, 0, 0, Z20, 0, 0, 0),
    (b'zz-top', b'\x66' * 20, 3, 1720000000, b'\x66' * 20, 1, 900, 1719000000, b'\x77' * 20, 300,
     400, 1718000000),
]
COMMITS = [
    (b'\xcc' * 32, 100, 2, 1600000000),
    (b'\xcc' * 32, 100, 1, 1600000000),
    (b'\x01' * 32, 200, 0, 1600001000),
    (b'\x01' * 32, 200, 0, 1600001000),  # an exact duplicate counts twice
]
MARKS = [
    (b'\x55' * 20, 7),
    (b'\x44' * 20, 9),
]


def digest():
    out = b'SMv1' + struct.pack('<I', len(NAMES))
    for n in sorted(NAMES, key=lambda r: r[0]):
        out += name_record(*n)
    out += struct.pack('<I', len(COMMITS))
    for c in sorted(COMMITS, key=lambda r: (r[0], r[1], r[2])):
        out += commit_record(*c)
    out += struct.pack('<I', len(MARKS))
    for m in sorted(MARKS, key=lambda r: r[0]):
        out += mark_record(*m)
    return hashlib.sha256(out).hexdigest()


def lift_x_even(x):
    y2 = (pow(x, 3, P) + 7) % P
    y = pow(y2, (P + 1) // 4, P)
    if y * y % P != y2:
        return None
    return (x, y if y % 2 == 0 else P - y)


def hash_to_curve_counter(msg):
    c = 0
    while True:
        h = int.from_bytes(hashlib.sha256(b'ECMHh2c1' + msg + struct.pack('<I', c)).digest(), 'big')
        if h >= P:
            h -= P
        pt = lift_x_even(h)
        if pt is not None:
            return pt, c
        c += 1


def hash_to_curve(msg):
    return hash_to_curve_counter(msg)[0]


def add(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0]:
        if (a[1] + b[1]) % P == 0:
            return None
        lam = 3 * a[0] * a[0] * pow(2 * a[1], P - 2, P) % P
    else:
        lam = (b[1] - a[1]) * pow(b[0] - a[0], P - 2, P) % P
    x = (lam * lam - a[0] - b[0]) % P
    return (x, (lam * (a[0] - x) - a[1]) % P)


def ser(pt):
    if pt is None:
        return bytes(33)
    return bytes([2 + (pt[1] & 1)]) + pt[0].to_bytes(32, 'big')


def ecmh():
    accs = []
    for kind, recs in ((1, [name_record(*n) for n in NAMES]),
                       (2, [commit_record(*c) for c in COMMITS]),
                       (4, [mark_record(*m) for m in MARKS])):
        acc = None
        for r in recs:
            acc = add(acc, hash_to_curve(b'ECMHv1' + bytes([kind]) + r))
        accs.append(ser(acc))
    return hashlib.sha256(b'ECMHtop1' + b''.join(accs)).hexdigest()


if __name__ == '__main__':
    print('state_digest', digest())
    print('state_ecmh  ', ecmh())
    for probe in (b'probe-0', b'probe-5'):
        pt, c = hash_to_curve_counter(probe)
        print('hash_to_curve', probe.decode(), 'counter', c, 'point', ser(pt).hex())
