// Look-ups shared by the stores and the screens.
import type { NetworkDevice, SenderConfig } from "../backend/records";

const IPV4_PART = /^(0|[1-9][0-9]{0,2})$/;

export function isValidIp(text: string): boolean {
  const value = text.trim();
  if (value === "") return false;
  if (value.includes(":")) return /^[0-9A-Fa-f:]+$/.test(value);
  const parts = value.split(".");
  return parts.length === 4 && parts.every((p) => IPV4_PART.test(p) && Number(p) <= 255);
}

type SenderLike = Pick<
  SenderConfig,
  "use_manual_ip" | "target_hostname" | "target_ip" | "target_endpoint_id"
>;

export function deviceOfSender(sender: SenderLike, devices: NetworkDevice[]): NetworkDevice | null {
  const hostname = sender.target_hostname;
  if (!sender.use_manual_ip && hostname) {
    const wanted = hostname.toLowerCase();
    const byName = devices.find((d) => d.hostname.toLowerCase() === wanted);
    if (byName) return byName;
  }
  if (sender.target_ip) {
    const byIp = devices.find((d) => d.ip === sender.target_ip);
    if (byIp) return byIp;
  }
  return null;
}

export interface SenderTarget {
  address: string;
  destination: string;
}

export function targetOfSender(sender: SenderLike, devices: NetworkDevice[]): SenderTarget | null {
  const device = deviceOfSender(sender, devices);
  const storedIp = (sender.target_ip ?? "").trim();
  const address = sender.use_manual_ip ? storedIp : (device?.ip ?? storedIp);
  const destination = sender.target_endpoint_id
    ? sender.target_endpoint_id
    : (device?.receivers[0]?.id ?? "");
  if (address === "" || destination === "") return null;
  return { address, destination };
}
