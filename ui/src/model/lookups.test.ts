import { describe, expect, test } from "vitest";
import type { NetworkDevice, SenderConfig } from "../backend/records";
import { deviceOfSender, isValidIp, targetOfSender } from "./lookups";

describe("valid IP address", () => {
  test.each([
    ["192.168.1.20", true],
    [" 10.0.0.1 ", true],
    ["0.0.0.0", true],
    ["255.255.255.255", true],
    ["1.2.3.256", false],
    ["01.2.3.4", false],
    ["1.2.3", false],
    ["1.2.3.4.5", false],
    ["1.2.3.-4", false],
    ["", false],
    ["   ", false],
    ["fe80::1", true],
    ["::ffff:1.2.3.4", false],
    ["::", true],
    ["fe80::zz", false],
    ["host.local", false],
  ])("%j -> %s", (text, valid) => {
    expect(isValidIp(text)).toBe(valid);
  });
});

const device = (hostname: string, ip: string, receivers = [{ id: `rx-${hostname}`, label: hostname }]): NetworkDevice => ({
  ip,
  hostname,
  last_seen: 0,
  receivers,
  input: null,
});

const sender = (o: Partial<SenderConfig>): SenderConfig => ({
  id: "tx-00000001",
  label: "S",
  target_ip: null,
  target_hostname: null,
  target_endpoint_id: null,
  target_endpoint_label: null,
  input_device_id: null,
  channels: "auto",
  use_manual_ip: false,
  auto_start: false,
  volume: 1,
  ...o,
});

describe("device and target of a sender", () => {
  const devices = [device("desk", "10.0.0.1"), device("Kitchen", "10.0.0.2"), device("attic", "10.0.0.3", [])];

  test.each([
    ["host name ignoring case", sender({ target_hostname: "kitchen" }), "Kitchen"],
    ["host name first, stored IP of another device ignored", sender({ target_hostname: "desk", target_ip: "10.0.0.2" }), "desk"],
    ["stored IP when the host name is unknown", sender({ target_hostname: "gone", target_ip: "10.0.0.2" }), "Kitchen"],
    ["manual IP ignores the host name", sender({ use_manual_ip: true, target_hostname: "desk", target_ip: "10.0.0.2" }), "Kitchen"],
    ["IP compared exactly", sender({ target_ip: " 10.0.0.2" }), null],
    ["nothing", sender({}), null],
  ])("device: %s", (_name, s, want) => {
    expect(deviceOfSender(s, devices)?.hostname ?? null).toBe(want);
  });

  test.each([
    ["found device and its first receiver", sender({ target_hostname: "desk" }), { address: "10.0.0.1", destination: "rx-desk" }],
    ["stored destination wins", sender({ target_hostname: "desk", target_endpoint_id: "rx-9" }), { address: "10.0.0.1", destination: "rx-9" }],
    ["manual IP is trimmed", sender({ use_manual_ip: true, target_ip: " 10.9.9.9 ", target_endpoint_id: "rx-9" }), { address: "10.9.9.9", destination: "rx-9" }],
    ["offline host: stored target", sender({ target_hostname: "gone", target_ip: "10.8.8.8", target_endpoint_id: "rx-8" }), { address: "10.8.8.8", destination: "rx-8" }],
    ["device without receivers and no stored destination", sender({ target_hostname: "attic" }), null],
    ["no address", sender({ target_endpoint_id: "rx-1" }), null],
  ])("target: %s", (_name, s, want) => {
    expect(targetOfSender(s, devices)).toEqual(want);
  });
});
