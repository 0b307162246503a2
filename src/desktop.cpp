#include "desktop.hpp"

namespace quorbel::app::desktop {

std::expected<void, std::string> setup(App&) { return {}; }

}  // namespace quorbel::app::desktop
