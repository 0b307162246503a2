// A large canvas for the benchmarks: 50 discovered devices with 3 rows each, 20 senders and
// 20 receivers, every sender aimed at a device and every receiver playing a stream.
import type { NetworkDevice, ReceiverInfo, SenderInfo } from "../backend/records";
import { receiver, sender } from "./fixtures";

export interface ScaleSet {
  devices: NetworkDevice[];
  senders: SenderInfo[];
  receivers: ReceiverInfo[];
}

const hex = (n: number) => n.toString(16).padStart(8, "0");

export function scaleSet(deviceCount = 50, senderCount = 20, receiverCount = 20): ScaleSet {
  const devices: NetworkDevice[] = Array.from({ length: deviceCount }, (_, i) => ({
    ip: `10.1.${Math.floor(i / 250)}.${(i % 250) + 2}`,
    hostname: `host-${i}`,
    last_seen: 0,
    receivers: [
      { id: `rx-${hex(i * 3)}`, label: "Speakers" },
      { id: `rx-${hex(i * 3 + 1)}`, label: "Headset" },
      { id: `rx-${hex(i * 3 + 2)}`, label: "" },
    ],
    input: i % 2 === 0 ? { fingerprint: hex(i).toUpperCase().padStart(16, "0"), needs: [] } : null,
  }));
  const senders: SenderInfo[] = Array.from({ length: senderCount }, (_, i) => {
    const d = devices[i % deviceCount]!;
    const running = i % 3 === 0;
    return sender({
      id: `tx-${hex(i)}`,
      label: `Sender ${i + 1}`,
      target_ip: d.ip,
      target_hostname: d.hostname,
      target_endpoint_id: d.receivers[0]!.id,
      running,
      status: running ? "streaming" : "idle",
    });
  });
  const receivers: ReceiverInfo[] = Array.from({ length: receiverCount }, (_, i) =>
    receiver({
      id: `rx-${hex(1000 + i)}`,
      label: `Receiver ${i + 1}`,
      running: true,
      inbound_sessions: 1,
      inbound_streams: [{ peer_ip: devices[(i + 25) % deviceCount]!.ip, sender_id: `tx-remote-${i}`, sender_label: "Remote" }],
      latency_ms: 30,
    }),
  );
  return { devices, senders, receivers };
}
