#pragma once
// The worker thread "clipboard": the only code that touches the system clipboard. It
// watches the clipboard while peers are linked, sends each new local content to every
// peer, writes content received from a peer and passes it on, and remembers enough to
// keep content from echoing between devices.

#include <memory>

#include "input/clipboard/sync.hpp"

namespace quorbel::input::clipboard {

// The worker thread's body: opens the backend through the factory and serves the
// channel until Stop or until the channel closes.
void run(const std::shared_ptr<Shared>& shared, const ClipboardBackendFactory& factory,
         const std::shared_ptr<CommandChannel>& channel);

}  // namespace quorbel::input::clipboard
