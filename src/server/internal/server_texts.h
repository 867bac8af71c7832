// The user-visible texts of the server link, by their id in the string table (so that a
// translated table replaces them).
#pragma once

enum ServerTextId : int {
  kTextNoSearchExtend = 21,      // "No search to extend."
  kTextExtendingTo = 22,         // "Extending to:"
  kTextPlacedOnQueue = 37,       // "Placed on connection Queue."
  kTextNotConnected = 43,        // "Not connected to a server."
  kTextAlreadyTrying = 44,       // "Already trying to connect."
  kTextAlreadyConnectedTo = 45,  // "Already connected to that server."
  kTextCantConnectTo = 46,       // "Can't connect to"
  kTextAlreadyConnected = 47,    // "Already Connected."
  kTextConnectingTo = 48,        // "Connecting to"
  kTextAlreadyTryingThis = 49,   // "Already trying to connect to that server."
  kTextNoMoreExtend = 50,        // "No more servers to extend to."
};

// The current text of `id` in the process-wide string table.
const char* serverText(int id);
