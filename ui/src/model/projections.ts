// What the UI sends as a configuration and saves: the configuration fields of a record, in
// the backend's field order.
import type { ReceiverConfig, SenderConfig } from "../backend/records";

export function senderConfig(s: SenderConfig): SenderConfig {
  return {
    id: s.id,
    label: s.label,
    target_ip: s.target_ip,
    target_hostname: s.target_hostname,
    target_endpoint_id: s.target_endpoint_id,
    target_endpoint_label: s.target_endpoint_label,
    input_device_id: s.input_device_id,
    channels: s.channels,
    use_manual_ip: s.use_manual_ip,
    auto_start: s.auto_start,
    volume: s.volume,
  };
}

export function receiverConfig(r: ReceiverConfig): ReceiverConfig {
  return {
    id: r.id,
    label: r.label,
    output_device_id: r.output_device_id,
    auto_start: r.auto_start,
    volume: r.volume,
  };
}
