#pragma once
// The conversation with the desktop portal's RemoteDesktop interface that ends in an EI
// socket: create a session, select keyboard and pointer (with the saved permission, when
// there is one), start (where the portal may ask the user), connect to EIS, handshake.
//
// Runs on the injection thread only, on the process's one session-bus connection. Every
// Response is taken only from the portal's own bus name, so no other program on the bus
// can answer in its place.

#include <expected>
#include <optional>
#include <string>

#include "input/emulation/emulation.hpp"
#include "input/emulation/libei.hpp"

namespace quorbel::input::emulation::libei {

// Opens a session with the saved restore token; `on_token` is called at most once, with
// the token Start returned, before the connection to EIS. No time limit of its own.
std::expected<Session, std::string> open(const std::optional<std::string>& saved_token,
                                         const RestoreTokenCallback& on_token);

// The portal's request and session object paths for a caller's unique bus name and a
// token: ":1.42" and "t" give ".../request/1_42/t" (and ".../session/1_42/t").
std::string request_path(std::string_view unique_name, std::string_view token);
std::string session_path(std::string_view unique_name, std::string_view token);

}  // namespace quorbel::input::emulation::libei
