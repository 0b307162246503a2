#!/usr/bin/python3
"""An independent peer of the audio session protocol, for tests.

It speaks the session handshake on TCP (hello, reply, confirmation), the
sender-information frame of the control link and the sealed audio datagrams on
UDP, on Python's `cryptography` package, so that the program's own C++ can be
checked against a second implementation of the same wire format.

Use it as a module (Session, handshake_as_sender, accept_as_receiver, ...) or as
a command line tool:

  audio_peer.py kat
      prints the fixed-input key derivation and confirmations as JSON
  audio_peer.py receive --receiver-id ID [--tcp-port P] [--udp-port U] [--count N]
      acts as a receiving device: prints {"event":"ready"} once listening, serves
      one handshake, reads the sender information, then receives N datagrams and
      reports their sequences (order, gaps, duplicates); with --wait-close it then
      waits for the sender to end the link, else it closes the link itself;
      --sessions K serves K handshakes one after another
  audio_peer.py send --receiver-id ID [--host H] [--tcp-port P] [--udp-port U]
                     [--sender-id S] [--label L] [--count N] [--kind K]
      acts as a sending device: handshake, sender information, N datagrams

Every result is one JSON object per line on stdout.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HANDSHAKE_PORT = 45680
AUDIO_PORT = 45678

HANDSHAKE_MAGIC = b"TOH1"
FORMAT_VERSION = 1
PROTOCOL_VERSION = 3
HELLO_LEN = 102
REPLY_LEN = 68
CONFIRM_LEN = 25
ID_FIELD_LEN = 64

STATUS_ACCEPTED = 0
STATUS_VERSION_MISMATCH = 2
STATUS_UNKNOWN_RECEIVER = 3

PACKET_MAGIC = b"TOLV"
HEADER_LEN = 14
KIND_PCM_MONO, KIND_OPUS, KIND_PCM_STEREO = 0, 1, 2

INFO_MAGIC = b"TOI1"
INFO_MAX_SEALED = 1024
LABEL_MAX_CHARS = 64

# The project's fixed derivation and confirmation values.
KDF_SALT = b"quorbel-session-v1"
KDF_INFO = b"quorbel audio key v3"
RECEIVER_CONFIRM_TEXT = b"QRB-RX-OK"
SENDER_CONFIRM_TEXT = b"QRB-TX-OK"
RECEIVER_CONFIRM_NONCE = b"qrb-rx-cnf\x00\x00"
SENDER_CONFIRM_NONCE = b"qrb-tx-cnf\x00\x00"
SENDER_INFO_NONCE = b"qrb-snd-inf\x00"

assert len(KDF_SALT) == 18 and len(KDF_INFO) == 20
assert len(RECEIVER_CONFIRM_TEXT) == 9 and len(SENDER_CONFIRM_TEXT) == 9
assert len(RECEIVER_CONFIRM_NONCE) == 12 and len(SENDER_CONFIRM_NONCE) == 12 and len(SENDER_INFO_NONCE) == 12

IO_TIMEOUT = 3.0


class PeerError(Exception):
    pass


# ---- keys -------------------------------------------------------------------

def raw_public(private):
    return private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def new_ephemeral():
    private = X25519PrivateKey.generate()
    return private, raw_public(private)


def ephemeral_from(secret):
    private = X25519PrivateKey.from_private_bytes(secret)
    return private, raw_public(private)


def shared_secret(private, peer_public):
    return private.exchange(X25519PublicKey.from_public_bytes(peer_public))


def derive_session_key(shared, sender_public, receiver_public):
    """HKDF-SHA256: salt, 32-byte secret, info = label + sender key + receiver key."""
    return HKDF(hashes.SHA256(), 32, KDF_SALT, KDF_INFO + sender_public + receiver_public).derive(shared)


def make_confirm(key, nonce, text, sender_public, receiver_public):
    return ChaCha20Poly1305(key).encrypt(nonce, text, sender_public + receiver_public)


def check_confirm(key, nonce, text, sender_public, receiver_public, received):
    try:
        return ChaCha20Poly1305(key).decrypt(nonce, received, sender_public + receiver_public) == text
    except InvalidTag:
        return False


# ---- messages ---------------------------------------------------------------

def encode_hello(sender_public, destination_id, format_version=FORMAT_VERSION, protocol_version=PROTOCOL_VERSION,
                 magic=HANDSHAKE_MAGIC):
    raw = destination_id.encode("utf-8") if isinstance(destination_id, str) else destination_id
    if len(raw) > ID_FIELD_LEN:
        raise PeerError("destination id longer than 64 bytes")
    return magic + bytes([format_version, protocol_version]) + sender_public + raw.ljust(ID_FIELD_LEN, b"\x00")


def decode_hello(data):
    if len(data) != HELLO_LEN or data[:4] != HANDSHAKE_MAGIC:
        return None
    field = data[38:102]
    end = field.find(b"\x00")
    if end >= 0:
        field = field[:end]
    return {
        "format_version": data[4],
        "protocol_version": data[5],
        "sender_public": data[6:38],
        "destination": field.decode("utf-8", errors="replace").strip(),
    }


def encode_reply(receiver_public, status, stream_id, confirmation):
    return (HANDSHAKE_MAGIC + bytes([FORMAT_VERSION, PROTOCOL_VERSION]) + receiver_public + bytes([status]) +
            struct.pack("<I", stream_id) + confirmation)


def decode_reply(data):
    if len(data) != REPLY_LEN or data[:4] != HANDSHAKE_MAGIC:
        return None
    return {
        "format_version": data[4],
        "protocol_version": data[5],
        "receiver_public": data[6:38],
        "status": data[38],
        "stream_id": struct.unpack("<I", data[39:43])[0],
        "confirmation": data[43:68],
    }


# ---- datagrams --------------------------------------------------------------

def packet_header(stream_id, sequence, kind, version=PROTOCOL_VERSION):
    return PACKET_MAGIC + bytes([version, kind]) + struct.pack("<II", stream_id, sequence)


def packet_nonce(stream_id, sequence):
    return struct.pack("<II", stream_id, sequence) + b"\x00" * 4


def seal_datagram(key, stream_id, sequence, kind, payload):
    header = packet_header(stream_id, sequence, kind)
    return header + ChaCha20Poly1305(key).encrypt(packet_nonce(stream_id, sequence), payload, header)


def open_datagram(key, datagram):
    """(kind, stream id, sequence, payload), or None for anything a receiver drops."""
    if len(datagram) < HEADER_LEN or datagram[:4] != PACKET_MAGIC:
        return None
    if datagram[4] != PROTOCOL_VERSION or datagram[5] > 2:
        return None
    stream_id, sequence = struct.unpack("<II", datagram[6:14])
    try:
        payload = ChaCha20Poly1305(key).decrypt(packet_nonce(stream_id, sequence), datagram[14:], datagram[:14])
    except InvalidTag:
        return None
    return datagram[5], stream_id, sequence, payload


def pcm_bytes(samples):
    return struct.pack("<%df" % len(samples), *samples)


# ---- sender information -----------------------------------------------------

def sender_info_json(sender_id, label):
    label = label[:LABEL_MAX_CHARS]  # Python strings index by code point
    return json.dumps({"id": sender_id, "label": label}, separators=(",", ":"), ensure_ascii=False)


def seal_sender_info(key, sender_id, label):
    sealed = ChaCha20Poly1305(key).encrypt(SENDER_INFO_NONCE, sender_info_json(sender_id, label).encode("utf-8"),
                                           INFO_MAGIC)
    if len(sealed) > INFO_MAX_SEALED:
        raise PeerError("Sender info is too long")
    return INFO_MAGIC + struct.pack("<H", len(sealed)) + sealed


def _no_duplicates(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise ValueError("duplicate member " + k)
        seen[k] = v
    return seen


def parse_sender_info(text):
    """(id, label) from the JSON text, or None."""
    try:
        value = json.loads(text, object_pairs_hook=_no_duplicates)
    except ValueError:
        return None
    if isinstance(value, dict):
        sid, label = value.get("id"), value.get("label")
        if isinstance(sid, str) and isinstance(label, str):
            return sid, label
        return None
    if isinstance(value, list) and len(value) == 2 and all(isinstance(v, str) for v in value):
        return value[0], value[1]
    return None


def open_sender_info(key, sealed):
    try:
        plain = ChaCha20Poly1305(key).decrypt(SENDER_INFO_NONCE, sealed, INFO_MAGIC)
    except InvalidTag:
        return None
    try:
        return parse_sender_info(plain.decode("utf-8"))
    except UnicodeDecodeError:
        return None


# ---- sockets ----------------------------------------------------------------

def read_exact(sock, n, timeout=IO_TIMEOUT):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise PeerError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


class Session:
    """One established session: key, stream id and the control link."""

    def __init__(self, key, stream_id, sock, sender_public, receiver_public):
        self.key = key
        self.stream_id = stream_id
        self.sock = sock
        self.sender_public = sender_public
        self.receiver_public = receiver_public

    def send_sender_info(self, sender_id, label):
        self.sock.sendall(seal_sender_info(self.key, sender_id, label))

    def read_sender_info(self, timeout=1.0):
        try:
            head = read_exact(self.sock, 6, timeout)
            if head[:4] != INFO_MAGIC:
                return None
            n = struct.unpack("<H", head[4:6])[0]
            if n > INFO_MAX_SEALED:
                return None
            return open_sender_info(self.key, read_exact(self.sock, n, timeout))
        except (OSError, PeerError):
            return None

    def wait_closed(self, timeout):
        """True when the peer closed the link (or it broke) within timeout seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                continue
            try:
                if not self.sock.recv(1):
                    return True
            except OSError:
                return True
        return False

    def close(self):
        self.sock.close()


def handshake_as_sender(host, destination_id, port=HANDSHAKE_PORT, secret=None, confirm_override=None):
    """Runs the sender's side; returns a Session or raises PeerError with the reason."""
    private, public = ephemeral_from(secret) if secret else new_ephemeral()
    sock = socket.create_connection((host, port), timeout=IO_TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(encode_hello(public, destination_id))
    reply = decode_reply(read_exact(sock, REPLY_LEN))
    if reply is None:
        sock.close()
        raise PeerError("invalid reply")
    if reply["status"] != STATUS_ACCEPTED:
        sock.close()
        raise PeerError("status %d" % reply["status"])
    if reply["stream_id"] == 0:
        sock.close()
        raise PeerError("stream id 0")
    key = derive_session_key(shared_secret(private, reply["receiver_public"]), public, reply["receiver_public"])
    if not check_confirm(key, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, public, reply["receiver_public"],
                         reply["confirmation"]):
        sock.close()
        raise PeerError("receiver confirmation failed")
    confirmation = make_confirm(key, SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TEXT, public, reply["receiver_public"])
    sock.sendall(confirm_override if confirm_override is not None else confirmation)
    sock.settimeout(None)
    return Session(key, reply["stream_id"], sock, public, reply["receiver_public"])


def accept_as_receiver(sock, receiver_ids, streams_in_use=()):
    """Runs the receiver's side on an accepted socket; returns a Session or raises PeerError."""
    hello = decode_hello(read_exact(sock, HELLO_LEN))
    if hello is None:
        raise PeerError("invalid hello")
    private, public = new_ephemeral()
    if hello["format_version"] != FORMAT_VERSION or hello["protocol_version"] != PROTOCOL_VERSION:
        sock.sendall(encode_reply(public, STATUS_VERSION_MISMATCH, 0, bytes(CONFIRM_LEN)))
        raise PeerError("version mismatch")
    if not hello["destination"] or hello["destination"] not in receiver_ids:
        sock.sendall(encode_reply(public, STATUS_UNKNOWN_RECEIVER, 0, bytes(CONFIRM_LEN)))
        raise PeerError("unknown receiver " + hello["destination"])
    stream_id = 0
    while stream_id == 0 or stream_id in streams_in_use:
        stream_id = struct.unpack("<I", os.urandom(4))[0]
    sender_public = hello["sender_public"]
    key = derive_session_key(shared_secret(private, sender_public), sender_public, public)
    sock.sendall(encode_reply(public, STATUS_ACCEPTED, stream_id,
                              make_confirm(key, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, sender_public, public)))
    received = read_exact(sock, CONFIRM_LEN)
    if not check_confirm(key, SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TEXT, sender_public, public, received):
        raise PeerError("sender confirmation failed")
    sock.settimeout(None)
    return Session(key, stream_id, sock, sender_public, public), hello["destination"]


# ---- fixed-input values -----------------------------------------------------

KAT_SENDER_SECRET = bytes.fromhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a")
KAT_RECEIVER_SECRET = bytes.fromhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb")


def known_answers():
    sender_private, sender_public = ephemeral_from(KAT_SENDER_SECRET)
    receiver_private, receiver_public = ephemeral_from(KAT_RECEIVER_SECRET)
    shared = shared_secret(sender_private, receiver_public)
    assert shared == shared_secret(receiver_private, sender_public)
    key = derive_session_key(shared, sender_public, receiver_public)
    return {
        "sender_public": sender_public.hex(),
        "receiver_public": receiver_public.hex(),
        "shared": shared.hex(),
        "session_key": key.hex(),
        "receiver_confirm": make_confirm(key, RECEIVER_CONFIRM_NONCE, RECEIVER_CONFIRM_TEXT, sender_public,
                                         receiver_public).hex(),
        "sender_confirm": make_confirm(key, SENDER_CONFIRM_NONCE, SENDER_CONFIRM_TEXT, sender_public,
                                       receiver_public).hex(),
        "sender_info_frame": seal_sender_info(key, "tx-0123abcd", "Desk mic").hex(),
        "datagram": seal_datagram(key, 0x01020304, 7, KIND_OPUS, b"\x01\x02\x03").hex(),
    }


# ---- command line -----------------------------------------------------------

def emit(**fields):
    print(json.dumps(fields), flush=True)


def cmd_kat(_args):
    emit(**known_answers())
    return 0


def receive_session(args, listener, udp):
    """Serves one handshake and its datagrams; False when the handshake failed."""
    conn, _ = listener.accept()
    try:
        session, receiver_id = accept_as_receiver(conn, set(args.receiver_id))
    except (PeerError, OSError) as e:
        emit(event="handshake_failed", error=str(e))
        conn.close()
        return False
    info = session.read_sender_info()
    emit(event="session", stream_id=session.stream_id, receiver_id=receiver_id,
         sender_info=None if info is None else {"id": info[0], "label": info[1]})
    sequences, kinds, lengths, rejected = [], [], [], 0
    udp.settimeout(args.timeout)
    while len(sequences) < args.count:
        try:
            datagram, _ = udp.recvfrom(8192)
        except socket.timeout:
            break
        opened = open_datagram(session.key, datagram)
        if opened is None or opened[1] != session.stream_id:
            rejected += 1  # another session's, stale or forged
            continue
        kinds.append(opened[0])
        sequences.append(opened[2])
        lengths.append(len(opened[3]))
    distinct = sorted(set(sequences))
    span = (distinct[-1] - distinct[0] + 1) if distinct else 0
    emit(event="datagrams", stream_id=session.stream_id, count=len(sequences),
         in_order=sequences == list(range(len(sequences))), first=sequences[:1], last=sequences[-1:],
         gaps=span - len(distinct), duplicates=len(sequences) - len(distinct), kinds=sorted(set(kinds)),
         payload_lengths=sorted(set(lengths)), rejected=rejected)
    if args.wait_close:
        emit(event="closed" if session.wait_closed(args.timeout) else "still_open")
    session.close()
    return True


def cmd_receive(args):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.bind, args.tcp_port))
    listener.listen(4)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((args.bind, args.udp_port))
    emit(event="ready")
    listener.settimeout(args.timeout)
    ok = True
    for _ in range(args.sessions):
        try:
            ok = receive_session(args, listener, udp) and ok
        except socket.timeout:
            emit(event="no_connection")
            return 1
    return 0 if ok else 1


KINDS = {"pcm-mono": (KIND_PCM_MONO, 480), "opus": (KIND_OPUS, 0), "pcm-stereo": (KIND_PCM_STEREO, 960)}


def cmd_send(args):
    override = bytes(CONFIRM_LEN) if args.bad_confirm else None
    try:
        session = handshake_as_sender(args.host, args.receiver_id, args.tcp_port, confirm_override=override)
    except (PeerError, OSError) as e:
        emit(event="handshake_failed", error=str(e))
        return 1
    emit(event="session", stream_id=session.stream_id)
    if args.bad_confirm:
        emit(event="closed" if session.wait_closed(args.timeout) else "still_open")
        return 0
    session.send_sender_info(args.sender_id, args.label)
    kind, samples = KINDS[args.kind]
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for seq in range(args.count):
        if samples:
            payload = pcm_bytes([((seq + i) % 100) / 100.0 for i in range(samples)])
        else:
            payload = bytes([0xF8, seq & 0xFF]) + bytes(40)
        udp.sendto(seal_datagram(session.key, session.stream_id, seq, kind, payload), (args.host, args.udp_port))
        time.sleep(args.interval)
    emit(event="sent", count=args.count)
    if args.hold > 0:
        closed = session.wait_closed(args.hold)
        emit(event="closed" if closed else "held")
    session.close()
    return 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("kat")
    r = sub.add_parser("receive")
    r.add_argument("--receiver-id", action="append", required=True)
    r.add_argument("--bind", default="0.0.0.0")
    r.add_argument("--tcp-port", type=int, default=HANDSHAKE_PORT)
    r.add_argument("--udp-port", type=int, default=AUDIO_PORT)
    r.add_argument("--count", type=int, default=0)
    r.add_argument("--timeout", type=float, default=10.0)
    r.add_argument("--wait-close", action="store_true")
    r.add_argument("--sessions", type=int, default=1)
    s = sub.add_parser("send")
    s.add_argument("--receiver-id", required=True)
    s.add_argument("--host", default="127.0.0.1")
    s.add_argument("--tcp-port", type=int, default=HANDSHAKE_PORT)
    s.add_argument("--udp-port", type=int, default=AUDIO_PORT)
    s.add_argument("--sender-id", default="tx-00000000")
    s.add_argument("--label", default="Python peer")
    s.add_argument("--count", type=int, default=0)
    s.add_argument("--kind", choices=sorted(KINDS), default="opus")
    s.add_argument("--interval", type=float, default=0.002)
    s.add_argument("--hold", type=float, default=0.0)
    s.add_argument("--timeout", type=float, default=10.0)
    s.add_argument("--bad-confirm", action="store_true")
    args = parser.parse_args(argv)
    return {"kat": cmd_kat, "receive": cmd_receive, "send": cmd_send}[args.command](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
