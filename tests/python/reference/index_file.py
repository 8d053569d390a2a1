"""The recall index's layout as far as the tests forge it: header offsets, the
entry size, and XXH64 to make its checksums hold again after an edit."""
import os
import struct

HEADER_IDENTITY = 24  # dev, ino, size, mtime_ns, ctime_ns
HEADER_RECORDED = 72
HEADER_VERSION = 8
HEADER_RECORDS_AT = 96
HEADER_VECTORS = 144  # the vectors file's dev, ino, size, mtime_ns, ctime_ns
HEADER_SCREEN = 200  # the screen file's, likewise
HEADER_SEAL = 248  # the header's own checksum covers every byte before it
ENTRY_SIZE = 96
ENTRY_FLAGS = 74

_M64 = (1 << 64) - 1
_P1, _P2, _P3, _P4, _P5 = (11400714785074694791, 14029467366897019727, 1609587929392839161,
                           9650029242287828579, 2870177450012600261)


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & _M64


def _round(acc, lane):
    return _rotl((acc + lane * _P2) & _M64, 31) * _P1 & _M64


def xxh64(data):
    """XXH64 with seed 0, to forge an index whose checksums hold."""
    n, at = len(data), 0
    if n >= 32:
        v = [(_P1 + _P2) & _M64, _P2, 0, (-_P1) & _M64]
        while at + 32 <= n:
            for k in range(4):
                v[k] = _round(v[k], int.from_bytes(data[at + 8 * k:at + 8 * k + 8], "little"))
            at += 32
        h = (_rotl(v[0], 1) + _rotl(v[1], 7) + _rotl(v[2], 12) + _rotl(v[3], 18)) & _M64
        for k in range(4):
            h = ((h ^ _round(0, v[k])) * _P1 + _P4) & _M64
    else:
        h = _P5
    h = (h + n) & _M64
    while at + 8 <= n:
        h ^= _round(0, int.from_bytes(data[at:at + 8], "little"))
        h = (_rotl(h, 27) * _P1 + _P4) & _M64
        at += 8
    if at + 4 <= n:
        h ^= int.from_bytes(data[at:at + 4], "little") * _P1 & _M64
        h = (_rotl(h, 23) * _P2 + _P3) & _M64
        at += 4
    while at < n:
        h ^= data[at] * _P5 & _M64
        h = _rotl(h, 11) * _P1 & _M64
        at += 1
    h ^= h >> 33
    h = h * _P2 & _M64
    h ^= h >> 29
    h = h * _P3 & _M64
    return h ^ (h >> 32)


def reseal(data):
    """The index with its header's checksum made right again after an edit."""
    struct.pack_into("<Q", data, HEADER_SEAL, xxh64(bytes(data[:HEADER_SEAL])))
    return data


HEADER_BODY_SEAL = 240  # the checksum of every byte after the header
HEADER_SIZE = 256


def reseal_body(data):
    """The index with both checksums made right again after an edit of its tables."""
    struct.pack_into("<Q", data, HEADER_BODY_SEAL, xxh64(bytes(data[HEADER_SIZE:])))
    return reseal(data)


SEALED_PREAMBLE = 32 + 16 + 8  # the token's tag, the vectors' id, the vectors' byte count


def _sealing_key(key):
    import base64

    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF

    raw = base64.urlsafe_b64decode(key)
    return AESGCM(HKDF(hashes.SHA256(), 32, b"tolvane recall index", b"sealed index key 1").derive(raw))


def seal_segmented(path, key, magic, vectors_id, plain, segment=1 << 20):
    """Writes `plain` as a sealed file of the vectors' form: its header (magic,
    the vectors' id, the byte count, the segment size), then each segment's
    nonce, ciphertext and tag, under the key derived from the store's key."""
    aead = _sealing_key(key)
    out = magic + vectors_id + struct.pack("<QQQ", len(plain), segment, 0)
    for i, at in enumerate(range(0, len(plain), segment)):
        nonce = os.urandom(12)
        out += nonce + aead.encrypt(nonce, plain[at:at + segment], magic + vectors_id + struct.pack("<QQ", segment, i))
    with open(path, "wb") as f:
        f.write(out)


def unseal(memory_file, key):
    """The plain bytes of an encrypted store's sealed index, vectors and screen
    (each file's seals opened with the key derived from the store's key), and
    the vectors' id, which each build draws afresh."""
    aead = _sealing_key(key)
    data = open(f"{memory_file}.recall-sealed", "rb").read()
    index = aead.decrypt(data[8:20], data[20:], data[:8])

    def segmented(path):
        data = open(path, "rb").read()
        magic, vectors_id = data[:8], data[8:24]
        total, segment = struct.unpack_from("<QQ", data, 24)
        plain, at, i = b"", 48, 0
        while len(plain) < total:
            n = min(segment, total - len(plain))
            plain += aead.decrypt(data[at:at + 12], data[at + 12:at + 12 + n + 16],
                                  magic + vectors_id + struct.pack("<QQ", segment, i))
            at, i = at + 12 + n + 16, i + 1
        assert at == len(data)
        return vectors_id, plain

    vectors_id, vectors = segmented(f"{memory_file}.recall-sealed-vectors")
    screen_id, screen = segmented(f"{memory_file}.recall-sealed-screen")
    assert index[32:48] == vectors_id == screen_id
    return index, vectors, screen


def seal_older_vectors(memory_file, key):
    """The exact vectors beside an encrypted store as the earlier layout kept
    them, sealed with the store's key: segments of a megabyte."""
    index, vectors, _ = unseal(memory_file, key)
    seal_segmented(f"{memory_file}.recall-sealed-vectors", key, b"TLVSVX02", index[32:48], vectors)


def seal_older_screen(memory_file, key):
    """The screen beside an encrypted store as the earlier layout kept it, sealed
    with the store's key: each vector component a half-precision float."""
    index, vectors, _ = unseal(memory_file, key)
    halves = [max(-65504.0, min(65504.0, x)) for x in struct.unpack(f"<{len(vectors) // 8}d", vectors)]
    seal_segmented(f"{memory_file}.recall-sealed-screen", key, b"TLVSSC01", index[32:48],
                   struct.pack(f"<{len(halves)}e", *halves))
