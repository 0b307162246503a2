#!/usr/bin/python3
# Recomputes the fixed-key transcript of the input link that secure_golden_test.cpp
# checks, with an implementation of its own (python3-cryptography), so the golden bytes
# do not come from the code under test. Run: /usr/bin/python3 make_link_golden.py
import hashlib, hmac, struct
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

RAW = serialization.Encoding.Raw, serialization.PublicFormat.Raw

def pub(priv): return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(*RAW)
def dh(priv, p): return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(p))
def H(b): return hashlib.sha256(b).digest()
def hk(ck, ikm):
    t = hmac.new(ck, ikm, hashlib.sha256).digest()
    o1 = hmac.new(t, b"\x01", hashlib.sha256).digest()
    return o1, hmac.new(t, o1 + b"\x02", hashlib.sha256).digest()
def nonce(n): return b"\0" * 4 + struct.pack("<Q", n)

class Sym:
    def __init__(self, prologue):
        self.h = b"Noise_XX_25519_ChaChaPoly_SHA256"; self.ck = self.h; self.k = None; self.n = 0
        self.mix_hash(prologue)
    def mix_hash(self, d): self.h = H(self.h + d)
    def mix_key(self, ikm): self.ck, self.k = hk(self.ck, ikm); self.n = 0
    def enc(self, p):
        if self.k is None: c = p
        else: c = ChaCha20Poly1305(self.k).encrypt(nonce(self.n), p, self.h); self.n += 1
        self.mix_hash(c); return c

PREAMBLE = b"QBIN\x03"
si, ei = bytes(range(1, 33)), bytes(range(33, 65))
sr, er = bytes(range(65, 97)), bytes(range(97, 129))
def hello(name): return bytes([0, 3]) + struct.pack("<H", len(name)) + name
def frame(b): return struct.pack(">H", len(b)) + b

s = Sym(PREAMBLE)
m1 = pub(ei); s.mix_hash(m1); m1 += s.enc(b"")
m2 = pub(er); s.mix_hash(m2); s.mix_key(dh(ei, pub(er)))
m2 += s.enc(pub(sr)); s.mix_key(dh(ei, pub(sr))); m2 += s.enc(hello(b"Target"))
m3 = s.enc(pub(si)); s.mix_key(dh(si, pub(er))); m3 += s.enc(hello(b"Host"))
code = struct.unpack("<I", s.h[:4])[0] % 1000000
k1, k2 = hk(s.ck, b"")
motion = bytes([3]) + struct.pack("<ff", 1.5, -2.0)
t_ir = ChaCha20Poly1305(k1).encrypt(nonce(0), motion, b"")
t_ri = ChaCha20Poly1305(k2).encrypt(nonce(0), bytes([9]), b"")
print("initiator_to_responder =", (PREAMBLE + frame(m1) + frame(m3)).hex())
print("responder_to_initiator =", (PREAMBLE + frame(m2)).hex())
print("motion_frame =", frame(t_ir).hex())
print("pong_frame =", frame(t_ri).hex())
print("code =", code)
print("fingerprint_initiator =", H(pub(si))[:8].hex().upper())
print("fingerprint_responder =", H(pub(sr))[:8].hex().upper())
