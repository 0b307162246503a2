// A stateful stand-in for the backend behind window.quorbel.call. Its answers are built
// from samples the program's own record writers produced (QUORBEL_UI_RECORDS), and an
// override of a field the sample lacks throws, so a renamed field fails the tests.
import { readFileSync } from "node:fs";

export function loadRecords() {
  const path = process.env.QUORBEL_UI_RECORDS;
  if (!path) throw new Error("QUORBEL_UI_RECORDS is not set");
  return JSON.parse(readFileSync(path, "utf8"));
}

const clone = (v) => structuredClone(v);

export function make(sample, overrides = {}) {
  for (const key of Object.keys(overrides)) {
    if (!(key in sample)) throw new Error(`The backend's record has no field "${key}"`);
  }
  return { ...clone(sample), ...clone(overrides) };
}

const SENDER_CONFIG_KEYS = [
  "id", "label", "target_ip", "target_hostname", "target_endpoint_id", "target_endpoint_label",
  "input_device_id", "channels", "use_manual_ip", "auto_start", "volume",
];
const RECEIVER_CONFIG_KEYS = ["id", "label", "output_device_id", "auto_start", "volume"];
const pick = (record, keys) => Object.fromEntries(keys.map((k) => [k, record[k]]));

export class FakeBackend {
  constructor(records = loadRecords()) {
    this.records = records;
    for (const key of SENDER_CONFIG_KEYS) if (!(key in records.sender)) throw new Error(`sender lacks ${key}`);
    for (const key of RECEIVER_CONFIG_KEYS) if (!(key in records.receiver)) throw new Error(`receiver lacks ${key}`);
    this.log = [];
    this.failures = new Map(); // command -> { text, times }
    this.holds = new Map(); // command -> list of pending releases
    this.heldCommands = new Set();
    this.delays = new Map(); // command -> real milliseconds before it answers
    this.inflight = 0;
    this.configsApplied = false;
    this.senders = [];
    this.receivers = [];
    this.settings = { senders: [], receivers: [], canvas_layout: {} };
    this.platform = {
      platform: "linux", is_desktop: true, supports_virtual_mic: true, supports_playback_capture: false,
      needs_runtime_permissions: false, input_host: true, input_capture: true, input_receive: true,
    };
    this.autostart = false;
    this.language = null;
    this.captureDevices = [make(records.audio_device, { id: "default", name: "Default" })];
    this.playbackDevices = [make(records.audio_device, { id: "default", name: "Default" })];
    this.networkDevices = [];
    this.thisDevice = make(records.network_device, { ip: "192.168.1.10", hostname: "this-host", receivers: [], input: null });
    this.inputStatus = clone(records.input_status);
    this.inputStatus.receiver.pending = []; // a pairing request only where a test puts one
    this.virtualMic = clone(records.virtual_mic_status);
    this.nextId = 1;
  }

  // --- scripting --------------------------------------------------------------------
  fail(command, text, times = Infinity) {
    this.failures.set(command, { text, times });
  }
  clearFailure(command) {
    this.failures.delete(command);
  }
  delay(command, ms) {
    this.delays.set(command, ms);
  }
  hold(command) {
    this.heldCommands.add(command);
  }
  release(command) {
    this.heldCommands.delete(command);
    for (const resolve of this.holds.get(command) ?? []) resolve();
    this.holds.delete(command);
  }
  calls(command) {
    return this.log.filter((c) => c.command === command);
  }
  device(hostname, ip, receivers = [{ id: "rx-0000d001", label: "Speakers" }]) {
    return make(this.records.network_device, { hostname, ip, receivers, last_seen: 1 });
  }
  senderInfo(config, extra = {}) {
    return make(this.records.sender, { ...pick({ ...this.records.sender, ...config }, SENDER_CONFIG_KEYS), running: false, status: "idle", last_error: null, ...extra });
  }
  receiverInfo(config, extra = {}) {
    return make(this.records.receiver, {
      ...pick({ ...this.records.receiver, ...config }, RECEIVER_CONFIG_KEYS),
      running: false, inbound_sessions: 0, inbound_streams: [], latency_ms: 0, ...extra,
    });
  }
  senderConfig(overrides) {
    return pick(make(this.records.sender, overrides), SENDER_CONFIG_KEYS);
  }
  receiverConfig(overrides) {
    return pick(make(this.records.receiver, overrides), RECEIVER_CONFIG_KEYS);
  }

  // --- the page side ----------------------------------------------------------------
  async install(page) {
    await page.exposeBinding("__quorbelFake", (_source, command, args, now) => this.handle(command, args, now));
    await page.addInitScript(() => {
      window.quorbel = {
        call: (command, args = {}) =>
          window.__quorbelFake(command, args, Date.now()).then((r) => (r.ok ? r.value : Promise.reject(r.error))),
      };
    });
  }

  async handle(command, args, now) {
    this.log.push({ command, args, at: now });
    this.inflight += 1;
    try {
      if (this.heldCommands.has(command)) {
        this.inflight -= 1;
        await new Promise((resolve) => {
          const list = this.holds.get(command) ?? [];
          list.push(resolve);
          this.holds.set(command, list);
        });
        this.inflight += 1;
      }
      const delay = this.delays.get(command);
      if (delay) await new Promise((resolve) => setTimeout(resolve, delay));
      const failure = this.failures.get(command);
      if (failure && failure.times > 0) {
        failure.times -= 1;
        return { ok: false, error: failure.text };
      }
      const value = this.answer(command, args ?? {});
      return { ok: true, value: value === undefined ? null : clone(value) };
    } catch (e) {
      return { ok: false, error: typeof e === "string" ? e : String(e?.message ?? e) };
    } finally {
      this.inflight -= 1;
    }
  }

  streamInfo() {
    return {
      senders: this.senders,
      receivers: this.receivers,
      inbound_sessions: this.receivers.reduce((n, r) => n + r.inbound_sessions, 0),
      latency_ms: 0,
      any_sender_running: this.senders.some((s) => s.running),
      any_receiver_running: this.receivers.some((r) => r.running),
    };
  }

  sender(id) {
    const s = this.senders.find((x) => x.id === id);
    if (!s) throw `Unknown sender: ${id}`;
    return s;
  }
  receiver(id) {
    const r = this.receivers.find((x) => x.id === id);
    if (!r) throw `Unknown receiver: ${id}`;
    return r;
  }
  id(prefix) {
    return `${prefix}-${(this.nextId++).toString(16).padStart(8, "0")}`;
  }

  answer(command, a) {
    switch (command) {
      case "get_platform_info": return this.platform;
      case "set_language": this.language = a.language; return null;
      case "get_settings": return this.settings;
      case "save_settings": this.settings = clone(a.settings); return null;
      case "plugin:autostart|is_enabled": return this.autostart;
      case "plugin:autostart|enable": this.autostart = true; return null;
      case "plugin:autostart|disable": this.autostart = false; return null;
      case "get_stream_info": return this.streamInfo();
      case "sync_stream_configs":
        if (!this.configsApplied) {
          this.configsApplied = true;
          this.senders = a.senders.map((c) => this.senderInfo(c));
          this.receivers = a.receivers.map((c) => this.receiverInfo(c));
        }
        return this.streamInfo();
      case "add_sender": {
        const s = this.senderInfo({ id: this.id("tx"), label: `Sender ${this.senders.length + 1}`,
          target_ip: null, target_hostname: null, target_endpoint_id: null, target_endpoint_label: null,
          input_device_id: null, channels: "auto", use_manual_ip: false, auto_start: false, volume: 1 });
        this.senders.push(s);
        return s;
      }
      case "add_receiver": {
        const r = this.receiverInfo({ id: this.id("rx"), label: `Receiver ${this.receivers.length + 1}`,
          output_device_id: a.deviceId ?? null, auto_start: false, volume: 1 });
        this.receivers.push(r);
        return r;
      }
      case "update_sender": {
        const s = this.sender(a.config.id);
        if (s.running && ["target_ip", "target_endpoint_id", "input_device_id", "channels", "use_manual_ip"].some((k) => a.config[k] !== s[k])) {
          throw "Stop the sender before changing its target, input device or channels";
        }
        Object.assign(s, pick(a.config, SENDER_CONFIG_KEYS));
        return s;
      }
      case "update_receiver": {
        const r = this.receiver(a.config.id);
        if (r.running && a.config.output_device_id !== r.output_device_id) throw "Stop the receiver before changing its output device";
        Object.assign(r, pick(a.config, RECEIVER_CONFIG_KEYS));
        return r;
      }
      case "remove_sender": this.senders = this.senders.filter((s) => s.id !== a.id); return null;
      case "remove_receiver": this.receivers = this.receivers.filter((r) => r.id !== a.id); return null;
      case "start_sender": {
        const s = this.sender(a.id);
        if (s.running) return `Connecting to ${a.targetIp}`;
        s.target_ip = a.targetIp;
        s.target_endpoint_id = a.destinationId;
        if (a.deviceId != null) s.input_device_id = a.deviceId;
        s.running = true;
        s.status = "streaming";
        return `Connecting to ${a.targetIp}`;
      }
      case "stop_sender": {
        const s = this.sender(a.id);
        if (!s.running) throw "Sender is not running";
        s.running = false;
        s.status = "idle";
        return "Sender stopped";
      }
      case "start_receiver": this.receiver(a.id).running = true; return "Receiver started";
      case "stop_receiver": {
        const r = this.receiver(a.id);
        if (!r.running) throw "Receiver is not running";
        r.running = false;
        return "Receiver stopped";
      }
      case "get_input_devices": return this.captureDevices;
      case "get_output_devices": return this.playbackDevices;
      case "get_network_devices": return this.networkDevices;
      case "get_this_device": return this.thisDevice;
      case "get_input_status": return this.inputStatus;
      case "set_input_settings": this.inputStatus.settings = clone(a.settings); return this.inputStatus;
      case "get_virtual_mic_status": return this.virtualMic;
      case "get_virtual_mic_device_id": return this.virtualMic.is_active ? "pulse_sink:quorbel_virtual_mic" : null;
      case "create_virtual_mic":
        this.virtualMic = make(this.virtualMic, { is_active: true, sink_name: "quorbel_virtual_mic", source_name: "quorbel_virtual_mic_source" });
        return this.virtualMic;
      case "set_virtual_mic_as_default":
        if (!this.virtualMic.is_active) throw "Virtual microphone is not active";
        this.virtualMic.is_default = true;
        return this.virtualMic;
      case "input_set_active": case "input_release_control": case "input_decide_pairing":
      case "input_confirm_target": case "input_forget_host": case "input_send_motion": case "input_send_button":
      case "input_send_scroll": case "input_send_key": case "input_send_text": case "input_setup_install":
      case "input_retry_backends":
        return null;
      default:
        throw `Command ${command} not found`;
    }
  }
}
