// Discovery commands: the devices seen on the network, and this device as it announces
// itself. A poisoned discovery state answers as if nothing had been seen.

#include "app/commands/common.hpp"

namespace quorbel::app::commands {

void get_network_devices(App& app, const Json&, Reply& reply) {
  std::vector<discovery::NetworkDevice> devices;
  if (auto guard = app.discovery->lock()) devices = (*guard)->get_discovered_devices();
  reply(render(devices));
}

void get_this_device(App& app, const Json&, Reply& reply) {
  std::optional<discovery::NetworkDevice> device;
  if (auto guard = app.discovery->lock()) device = (*guard)->get_this_device();
  reply(render(device));
}

}  // namespace quorbel::app::commands
