#include "audio/pulse/virtual_audio.hpp"

#include <fmt/format.h>

#include "i18n/i18n.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/text/utf8.hpp"

namespace quorbel::audio {

namespace {

const support::log::Logger& logger() {
  static const support::log::Logger instance = support::log::get("quorbel_lib::virtual_audio");
  return instance;
}

std::expected<support::ProcessResult, std::string> pactl(std::vector<std::string> args) {
  args.insert(args.begin(), "pactl");
  return support::run_process(args);
}

// What pactl printed, with invalid UTF-8 replaced.
std::string lossy(const std::string& bytes) {
  return support::utf8::decode_lossy(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

void unload_quietly(std::uint32_t index) { (void)pactl({"unload-module", std::to_string(index)}); }

// "sink" or "source": the server's default device of that kind, nothing when it has none
// (pactl then prints "(null)") or cannot be asked.
std::optional<std::string> default_device(const std::string& kind) {
  auto run = pactl({"get-default-" + kind});
  if (!run || !run->ok()) return std::nullopt;
  std::string name(trim(lossy(run->out)));
  if (name.empty() || name == "(null)") return std::nullopt;
  return name;
}

// A new sink can take the server's defaults: a server whose only sink was its fallback
// null output, or one that switches to every new device, would send every program's
// sound into the virtual microphone and record every program from it. Only the user's
// own choice (set_as_default) may do that, so what the server moved goes back.
void restore_default(const std::string& kind, const std::optional<std::string>& before) {
  if (!before) return;
  const auto now = default_device(kind);
  if (now == before) return;
  auto run = pactl({"set-default-" + kind, *before});
  if (!run) {
    logger()->warn("[VIRTUAL_MIC] Could not restore the default {} {}: {}", kind, *before, run.error());
  } else if (!run->ok()) {
    // The server's fallback output is gone once another sink exists; nothing of the user's
    // is left to go back to.
    logger()->warn("[VIRTUAL_MIC] Could not restore the default {} {}: {}", kind, *before, trim(lossy(run->err)));
  } else {
    logger()->info("[VIRTUAL_MIC] Restored the default {} {}", kind, *before);
  }
}

}  // namespace

std::optional<std::uint32_t> parse_module_index(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::vector<LoadedModule> parse_module_list(std::string_view listing) {
  std::vector<LoadedModule> modules;
  while (!listing.empty()) {
    auto end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view{} : listing.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) continue;
    auto tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    auto index = parse_module_index(line.substr(0, tab1));
    if (!index) continue;
    modules.push_back({*index, std::string(line.substr(tab1 + 1, tab2 - tab1 - 1)),
                       std::string(line.substr(tab2 + 1))});
  }
  return modules;
}

VirtualMicManager::VirtualMicManager()
    : active_(std::make_shared<std::atomic<bool>>(false)),
      modules_(std::make_shared<support::Guarded<std::vector<std::uint32_t>>>()) {}

VirtualMicManager::~VirtualMicManager() { (void)destroy(); }

std::expected<VirtualMicStatus, std::string> VirtualMicManager::create() {
  if (active_->load()) {
    return get_status();
  }

  const std::string sink_arg = fmt::format("sink_name={}", VIRTUAL_SINK_NAME);
  const std::string source_arg = fmt::format("source_name={}", VIRTUAL_SOURCE_NAME);
  std::optional<std::uint32_t> existing_sink;
  std::optional<std::uint32_t> existing_source;
  if (auto listing = pactl({"list", "short", "modules"}); listing && listing->ok()) {
    for (const auto& module : parse_module_list(lossy(listing->out))) {
      if (module.name == "module-null-sink" && module.arguments.find(sink_arg) != std::string::npos) {
        existing_sink = module.index;
      } else if (module.name == "module-remap-source" && module.arguments.find(source_arg) != std::string::npos) {
        existing_source = module.index;
      }
    }
  }

  std::vector<std::uint32_t> loaded;
  std::optional<std::string> default_sink;
  std::optional<std::string> default_source;
  if (!existing_sink || !existing_source) {
    default_sink = default_device("sink");
    default_source = default_device("source");
  }

  if (existing_sink) {
    logger()->info("[VIRTUAL_MIC] Reusing existing virtual sink (module {})", *existing_sink);
    loaded.push_back(*existing_sink);
  } else {
    auto run = pactl({"load-module", "module-null-sink", sink_arg,
                      fmt::format("sink_properties=device.description=\"{}_(Output)\"", VIRTUAL_MIC_DESCRIPTION)});
    if (!run) return std::unexpected(fmt::format("Failed to execute pactl: {}", run.error()));
    if (!run->ok()) return std::unexpected(fmt::format("Failed to create virtual sink: {}", lossy(run->err)));
    if (auto index = parse_module_index(lossy(run->out))) loaded.push_back(*index);
  }

  if (existing_source) {
    logger()->info("[VIRTUAL_MIC] Reusing existing virtual source (module {})", *existing_source);
    loaded.push_back(*existing_source);
  } else {
    auto run = pactl({"load-module", "module-remap-source", source_arg, fmt::format("master={}.monitor", VIRTUAL_SINK_NAME),
                      fmt::format("source_properties=device.description=\"{}\"", VIRTUAL_MIC_DESCRIPTION)});
    if (!run) return std::unexpected(fmt::format("Failed to execute pactl: {}", run.error()));
    if (!run->ok()) {
      // Without its source the sink is of no use to anyone; take it away again, also
      // when it was one left by an earlier run.
      for (auto index : loaded) unload_quietly(index);
      restore_default("sink", default_sink);
      restore_default("source", default_source);
      return std::unexpected(fmt::format("Failed to create virtual source: {}", lossy(run->err)));
    }
    if (auto index = parse_module_index(lossy(run->out))) loaded.push_back(*index);
  }

  restore_default("sink", default_sink);
  restore_default("source", default_source);

  if (auto guard = modules_->lock()) {
    **guard = std::move(loaded);
  }
  active_->store(true);
  logger()->info("[VIRTUAL_MIC] Created virtual microphone: {}", VIRTUAL_SOURCE_NAME);
  return get_status();
}

std::expected<void, std::string> VirtualMicManager::destroy() {
  if (!active_->load()) return {};
  auto modules = modules_->snapshot_or_default();
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    auto run = pactl({"unload-module", std::to_string(*it)});
    if (run && !run->ok()) {
      logger()->warn("[VIRTUAL_MIC] Warning: Failed to unload module {}: {}", *it, lossy(run->err));
    }
  }
  active_->store(false);
  if (auto guard = modules_->lock()) {
    (*guard)->clear();
  }
  logger()->info("[VIRTUAL_MIC] Destroyed virtual microphone");
  return {};
}

VirtualMicStatus VirtualMicManager::get_status() {
  VirtualMicStatus status;
  if (!active_->load()) return status;
  if (auto run = pactl({"get-default-source"})) {
    status.is_default = trim(lossy(run->out)) == VIRTUAL_SOURCE_NAME;
  }
  status.is_active = true;
  status.sink_name = std::string(VIRTUAL_SINK_NAME);
  status.source_name = std::string(VIRTUAL_SOURCE_NAME);
  return status;
}

std::expected<void, std::string> VirtualMicManager::set_as_default() {
  if (!active_->load()) {
    return std::unexpected(i18n::tr("Virtual microphone is not active", "O microfone virtual não está ativo"));
  }
  auto run = pactl({"set-default-source", std::string(VIRTUAL_SOURCE_NAME)});
  if (!run) return std::unexpected(fmt::format("Failed to execute pactl: {}", run.error()));
  if (!run->ok()) return std::unexpected(fmt::format("Failed to set default source: {}", lossy(run->err)));
  logger()->info("[VIRTUAL_MIC] Set {} as default input device", VIRTUAL_SOURCE_NAME);
  return {};
}

}  // namespace quorbel::audio
