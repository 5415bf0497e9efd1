#pragma once
// Reading a message posted to the bridge's script message handler. Every frame of the view can
// post there, third-party frames included, so nothing of a message is copied out of its script
// value before it is known to be wanted and within its bound.
#include "shell/bridge.hpp"

#include <jsc/jsc.h>

#include <string_view>

namespace quorel::shell::gtk {

// The key is read first, alone: a message that is not an object, or whose key is not a string
// of the key's length, comes back with an empty key; one whose key differs comes back with
// that key. Either way nothing else is read, and the bridge refuses it.
// Then cmd and args, each measured before it is copied: args past bounds::max_argument_bytes
// is left unread and marked too large; a command name past it makes the message malformed.
BridgeMessage read_bridge_message(JSCValue* message, std::string_view invoke_key);

}  // namespace quorel::shell::gtk
