#pragma once
// The operating system's credential store (the Secret Service on Linux), reached
// through libsecret. An entry is named by (service, user) with the attributes that
// the common cross-platform credential libraries write and search by, "service" and
// "username", so entries written by other programs are found too.
//
// Every call is synchronous, talks to the session bus and may be made from any
// thread. A missing service, a locked collection or any error of the store is a
// failure carrying the store's text; nothing ever falls back to a file.
//
// Each call ends within its timeout, over all of its requests to the service
// (connecting, searching, reading, writing): a service that has not answered by
// then is cancelled and the call fails.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace pelto {

// No prompt is ever asked for (a locked store is a failure), so a working service
// answers in milliseconds, or in a second or two when D-Bus has to start it
// first. The margin leaves a user time for a service that asks them inside a
// call (some password managers confirm each access); it stays under D-Bus's own
// 25 seconds for one request, of which a call makes several.
inline constexpr std::chrono::milliseconds kCredentialStoreTimeout{15000};

// The secret of the entry (service, user) as UTF-8 text; no value when there is no
// such entry. A secret that is not valid UTF-8 is a failure, not a missing entry.
Result<std::optional<std::string>> get_secret(std::string_view service, std::string_view user,
                                              std::chrono::milliseconds timeout = kCredentialStoreTimeout);

// Creates the entry in the default collection, or replaces the secret of the
// existing one whole. The secret is stored as "text/plain" and must be UTF-8.
// Existing items keep their attributes; of several, only the duplicates that
// this program wrote are deleted, and the others get the secret too.
Status set_secret(std::string_view service, std::string_view user, std::string_view label,
                  std::string_view secret, std::chrono::milliseconds timeout = kCredentialStoreTimeout);

// Deletes the entry; a missing entry counts as success.
Status delete_secret(std::string_view service, std::string_view user,
                     std::chrono::milliseconds timeout = kCredentialStoreTimeout);

// Connects to the store on a thread of its own and returns at once, so that a
// first use soon after does not wait for the connection (the bus, the service's
// start and the session's key exchange). Reads and changes nothing. Fails with
// the system's text when no thread can be made; a first use then connects itself.
Status prepare_credential_store();

}  // namespace pelto
