/*
 * Pulls the lower-case host out of a URL's authority and flags built-in URLs whose host lies under
 * the reserved "invalid" domain.
 */
#include "platform/core/UrlHost.h"

#include <cctype>

namespace platform {

std::string urlHost(std::string_view url) {
    // The host ends where the authority does: before a port, path or query.
    const size_t start = url.find("://");
    if (start == std::string_view::npos) return {};
    std::string_view authority = url.substr(start + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last '@' ends any user info, so "a@b@host" gives "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() != '[')
        authority = authority.substr(0, authority.find(':'));
    std::string host(authority);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

bool urlIsPlaceholder(std::string_view url) {
    std::string host = urlHost(url);
    // The suffix needs its dot: "notinvalid" is not a placeholder.
    return host.empty() || host == "invalid" || host.ends_with(".invalid");
}

}  // namespace platform
