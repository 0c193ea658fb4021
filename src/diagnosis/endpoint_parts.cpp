#include "diagnosis/endpoint_parts.h"

endpoint_parts split_endpoint(const std::string& url)
{
    endpoint_parts parts;
    const size_t separator = url.find("://");
    const size_t start = separator == std::string::npos ? 0 : separator + 3;
    if (separator != std::string::npos)
        parts.scheme = url.substr(0, separator);
    parts.authority = url.substr(start, url.find('/', start) - start);
    const size_t colon = parts.authority.rfind(':');
    const bool port = colon != std::string::npos && parts.authority.find(']', colon) == std::string::npos;
    parts.host = port ? parts.authority.substr(0, colon) : parts.authority;
    if (port)
        parts.port = parts.authority.substr(colon + 1);
    return parts;
}

std::vector<std::string> endpoint_path(const std::string& endpoint)
{
    const size_t separator = endpoint.find("://");
    size_t at = endpoint.find('/', separator == std::string::npos ? 0 : separator + 3);
    std::vector<std::string> folders;
    while (at != std::string::npos && at < endpoint.size()) {
        const size_t end = endpoint.find('/', at + 1);
        const std::string folder = endpoint.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        if (!folder.empty())
            folders.push_back(folder);
        at = end;
    }
    return folders;
}

account_place account_in(const std::string& endpoint)
{
    const endpoint_parts parts = split_endpoint(endpoint);
    const std::vector<std::string> path = endpoint_path(endpoint);
    const std::string root = parts.scheme + "://" + parts.authority;
    if (parts.host.find(".blob.") != std::string::npos)
        return {parts.host.substr(0, parts.host.find('.')), root, !path.empty()};
    if (path.empty())
        return {"", root, false};
    return {path.front(), root + "/" + path.front(), path.size() > 1};
}
