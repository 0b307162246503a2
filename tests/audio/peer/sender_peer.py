#!/usr/bin/python3
"""A scripted receiving device for tests of the C++ audio sender.

Built on the independent wire implementation in audio_peer.py. Every result is one
JSON object per line on stdout; {"event":"ready"} comes once the ports are bound.

  sender_peer.py stream --receiver-id ID [--sessions K] [--count N] [--tone-hz F]
                        [--dump DIR] [--hold S]
      serves K sessions one after the other. In each it completes the handshake, reads
      the sender information, opens N datagrams of that session and reports their
      sequences, kinds, payload sizes and (for PCM payloads) the level of the tone at F
      Hz per channel over the second half of the datagrams (the median of the levels of
      its 10 ms payloads, so give F whole periods in 10 ms: a gap in what the test played
      into the sound server, which a busy machine makes now and then, lowers a few of
      them and not the figure); with --dump it writes every
      opened payload to DIR/session<k>.bin (kind byte, u16 LE length, payload). It then
      closes the control link, which ends the session for the sender. After the last
      session's datagrams, --hold S keeps that link open and reports whether the sender
      closed it within S seconds instead.
  sender_peer.py answer --status S [--times T]
      answers T handshakes with reply status S (2 or 3) and reports the monotonic time
      of each attempt.
  sender_peer.py silent [--times T] [--hold S]
      accepts T connections, reads the hello and never answers (each held S seconds).
"""

import argparse
import math
import os
import socket
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import audio_peer as wire  # noqa: E402


def emit(**fields):
    wire.emit(**fields)


def listeners(tcp_port, udp_port):
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("0.0.0.0", tcp_port))
    tcp.listen(8)
    udp = None
    if udp_port:
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("0.0.0.0", udp_port))
    return tcp, udp


def goertzel(samples, frequency, rate=48000):
    if not samples:
        return 0.0
    w = 2.0 * math.pi * frequency / rate
    coeff = 2.0 * math.cos(w)
    s1 = s2 = 0.0
    for x in samples:
        s = x + coeff * s1 - s2
        s2, s1 = s1, s
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return 2.0 * math.sqrt(max(power, 0.0)) / len(samples)


def pcm_channels(kind, payload):
    """Per-channel samples of a PCM payload, or None for Opus."""
    if kind == wire.KIND_OPUS or len(payload) % 4:
        return None
    values = struct.unpack("<%df" % (len(payload) // 4), payload)
    if kind == wire.KIND_PCM_STEREO:
        return [list(values[0::2]), list(values[1::2])]
    return [list(values)]


def cmd_stream(args):
    tcp, udp = listeners(args.tcp_port, args.udp_port)
    emit(event="ready")
    tcp.settimeout(args.timeout)
    udp.settimeout(args.timeout)
    for k in range(1, args.sessions + 1):
        try:
            conn, _ = tcp.accept()
            session, receiver_id = wire.accept_as_receiver(conn, set(args.receiver_id))
        except (wire.PeerError, OSError) as e:
            emit(event="handshake_failed", error=str(e))
            return 1
        info = session.read_sender_info()
        sequences, kinds, lengths, rejected, foreign = [], set(), set(), 0, 0
        payloads = []
        while len(sequences) < args.count:
            try:
                datagram, _ = udp.recvfrom(8192)
            except socket.timeout:
                break
            opened = wire.open_datagram(session.key, datagram)
            if opened is None:
                # Datagrams of an earlier session (old key) may still be in flight.
                rejected += 1
                continue
            if opened[1] != session.stream_id:
                foreign += 1
                continue
            kinds.add(opened[0])
            sequences.append(opened[2])
            lengths.add(len(opened[3]))
            payloads.append((opened[0], opened[3]))
        if args.dump:
            with open(os.path.join(args.dump, "session%d.bin" % k), "wb") as f:
                for kind, payload in payloads:
                    f.write(bytes([kind]) + struct.pack("<H", len(payload)) + payload)
        tone, off = [], []
        tail = payloads[len(payloads) // 2:]
        per_channel = None
        levels = None
        for kind, payload in tail:
            chans = pcm_channels(kind, payload)
            if chans is None:
                per_channel = None
                break
            if per_channel is None:
                per_channel = [[] for _ in chans]
                levels = [[] for _ in chans]
            for i, c in enumerate(chans):
                per_channel[i].extend(c)
                levels[i].append(goertzel(c, args.tone_hz))
        if per_channel:
            tone = [round(statistics.median(c), 4) for c in levels]
            # Over the whole tail: a 10 ms piece is too short to tell the two apart.
            off = [round(goertzel(c, args.tone_hz * 1.37), 4) for c in per_channel]
        gaps = sum(1 for a, b in zip(sequences, sequences[1:]) if b != a + 1)
        emit(event="session", index=k, stream_id=session.stream_id, receiver_id=receiver_id,
             sender_info=None if info is None else {"id": info[0], "label": info[1]},
             count=len(sequences), first=sequences[0] if sequences else None,
             last=sequences[-1] if sequences else None, in_order=sequences == list(range(len(sequences))),
             gaps=gaps, kinds=sorted(kinds), payload_lengths=sorted(lengths), rejected=rejected,
             foreign=foreign, tone=tone, off=off)
        if k == args.sessions and args.hold > 0:
            emit(event="closed" if session.wait_closed(args.hold) else "still_open")
        session.close()
    return 0


def serve_attempts(args, handle):
    """Accepts args.times connections, one after the other, and hands each to handle."""
    tcp, _ = listeners(args.tcp_port, 0)
    emit(event="ready")
    tcp.settimeout(args.timeout)
    for _ in range(args.times):
        try:
            conn, _ = tcp.accept()
        except socket.timeout:
            emit(event="timeout")
            return 1
        emit(event="attempt", t=time.monotonic())
        try:
            handle(conn)
        except (wire.PeerError, OSError) as e:
            emit(event="error", error=str(e))
        conn.close()
    return 0


def cmd_answer(args):
    def answer(conn):
        hello = wire.decode_hello(wire.read_exact(conn, wire.HELLO_LEN))
        _, public = wire.new_ephemeral()
        conn.sendall(wire.encode_reply(public, args.status, 0, bytes(wire.CONFIRM_LEN)))
        emit(event="answered", destination=None if hello is None else hello["destination"])

    return serve_attempts(args, answer)


def cmd_silent(args):
    def stay_silent(conn):
        wire.read_exact(conn, wire.HELLO_LEN)
        # Say nothing; the sender gives up on its own and closes.
        closed = wire.Session(None, 0, conn, b"", b"").wait_closed(args.hold)
        emit(event="closed" if closed else "still_open", t=time.monotonic())

    return serve_attempts(args, stay_silent)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("stream")
    s.add_argument("--receiver-id", action="append", required=True)
    s.add_argument("--sessions", type=int, default=1)
    s.add_argument("--count", type=int, default=100)
    s.add_argument("--tone-hz", type=float, default=1000.0)
    s.add_argument("--dump", default="")
    s.add_argument("--hold", type=float, default=0.0)
    a = sub.add_parser("answer")
    a.add_argument("--status", type=int, required=True)
    a.add_argument("--times", type=int, default=1)
    q = sub.add_parser("silent")
    q.add_argument("--times", type=int, default=1)
    q.add_argument("--hold", type=float, default=5.0)
    for p in (s, a, q):
        p.add_argument("--tcp-port", type=int, default=wire.HANDSHAKE_PORT)
        p.add_argument("--udp-port", type=int, default=wire.AUDIO_PORT)
        p.add_argument("--timeout", type=float, default=15.0)
    args = parser.parse_args(argv)
    return {"stream": cmd_stream, "answer": cmd_answer, "silent": cmd_silent}[args.command](args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
