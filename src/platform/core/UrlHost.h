#pragma once
// Built-in endpoints that are placeholders: a host under the reserved
// top-level domain "invalid" resolves nowhere, so nothing configured is
// ever sent to whoever holds a public-looking name.

#include <string>
#include <string_view>

namespace platform {

// The host of a URL ("https://user@Host.Example.:8443/p" → "host.example"):
// lower case, without a trailing dot; empty when the URL has none.
std::string urlHost(std::string_view url);
// True when the URL's host is "invalid" or ends in ".invalid", or it has no
// host at all: a request to it could go nowhere meant.
bool urlIsPlaceholder(std::string_view url);

}  // namespace platform
