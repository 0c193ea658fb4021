#include "repository/resolver_files.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include <strings.h>

namespace {

constexpr int most_ndots = 15;       // RES_MAXNDOTS
constexpr int longest_timeout = 30;  // RES_MAXRETRANS
constexpr int most_attempts = 5;     // RES_MAXRETRY

bool is_space_or_tab(char c)
{
    return c == ' ' || c == '\t';
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The words of `text` between blanks (spaces and tabs only, as glibc splits).
std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> found;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_space_or_tab(text[at]))
            ++at;
        const size_t start = at;
        while (at < text.size() && !is_space_or_tab(text[at]))
            ++at;
        if (at > start)
            found.push_back(text.substr(start, at - start));
    }
    return found;
}

// What atoi makes of `text`: leading white space, a sign, the digits up to
// the first other character; 0 when there are none.
int atoi_value(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    long long value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
        value = std::min<long long>(value * 10 + (text[at] - '0'), INT_MAX);
    return static_cast<int>(negative ? -value : value);
}

bool begins_with(const std::string& text, const char* prefix)
{
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// glibc's res_setoptions: each word is matched by its start, and a number
// is read by atoi from just after the colon (so "ndots: 4" is 4).
void apply_options(resolver_config& config, const std::string& options)
{
    size_t at = 0;
    while (at < options.size()) {
        while (at < options.size() && is_space_or_tab(options[at]))
            ++at;
        const std::string rest = options.substr(at);
        const auto number = [&rest](size_t prefix) { return atoi_value(rest.substr(prefix)); };
        if (begins_with(rest, "ndots:"))
            // The resolver keeps it in four bits: a negative number wraps.
            config.ndots = std::min(number(6), most_ndots) & most_ndots;
        else if (begins_with(rest, "timeout:"))
            config.timeout_seconds = std::min(number(8), longest_timeout);
        else if (begins_with(rest, "attempts:"))
            config.attempts = std::min(number(9), most_attempts);
        else if (begins_with(rest, "rotate"))
            config.rotate = true;
        else if (begins_with(rest, "no_tld_query") || begins_with(rest, "no-tld-query"))
            config.no_tld_query = true;
        else if (begins_with(rest, "no-aaaa"))
            config.no_aaaa = true;
        else if (begins_with(rest, "use-vc"))
            config.use_vc = true;
        while (at < options.size() && !is_space_or_tab(options[at]))
            ++at;
    }
}

// The address of a "nameserver" line's value: IPv4 as inet_aton reads it
// (it stops at a blank), else IPv6 up to a blank, without a scope.
std::optional<std::string> name_server_address(const std::string& value)
{
    char text[INET6_ADDRSTRLEN];
    in_addr v4{};
    if (!value.empty() && ::inet_aton(value.c_str(), &v4) != 0)
        return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? std::optional<std::string>(text) : std::nullopt;
    std::string address = value.substr(0, value.find_first_of(" \t"));
    address.resize(std::min(address.size(), address.find('%')));
    in6_addr v6{};
    if (address.empty() || ::inet_pton(AF_INET6, address.c_str(), &v6) != 1)
        return std::nullopt;
    return ::inet_ntop(AF_INET6, &v6, text, sizeof text) ? std::optional<std::string>(text) : std::nullopt;
}

// The keyword's value when `line` is "<keyword><blank>...", from its first
// character that is no blank.
std::optional<std::string> keyword_value(const std::string& line, const char* keyword)
{
    const size_t length = std::strlen(keyword);
    if (line.compare(0, length, keyword) != 0 || line.size() <= length || !is_space_or_tab(line[length]))
        return std::nullopt;
    size_t at = length;
    while (at < line.size() && is_space_or_tab(line[at]))
        ++at;
    return line.substr(at);
}

// LOCALDOMAIN: its first word even when empty (a leading blank), then the
// others; a line break ends it.
std::vector<std::string> local_domain_list(std::string text)
{
    text.resize(std::min(text.size(), text.find('\n')));
    const size_t first_blank = text.find_first_of(" \t");
    std::vector<std::string> list = {text.substr(0, first_blank)};
    if (first_blank != std::string::npos)
        for (std::string& word : words(text.substr(first_blank)))
            list.push_back(std::move(word));
    return list;
}

}  // namespace

resolver_config read_resolver_config(const resolver_sources& sources)
{
    resolver_config config;
    const bool from_environment = sources.local_domain.has_value();
    if (from_environment)
        config.search = local_domain_list(*sources.local_domain);
    for (const std::string& line : lines_of(sources.resolv_conf.value_or(""))) {
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (auto value = keyword_value(line, "domain")) {
            if (!from_environment && !value->empty())
                config.search = {value->substr(0, value->find_first_of(" \t"))};
        } else if (auto value = keyword_value(line, "search")) {
            if (!from_environment && !value->empty())
                config.search = words(*value);
        } else if (auto value = keyword_value(line, "nameserver")) {
            if (auto address = name_server_address(*value))
                config.name_servers.push_back(*address);
        } else if (auto value = keyword_value(line, "options")) {
            apply_options(config, *value);
        }
    }
    if (config.name_servers.empty())
        config.name_servers.push_back("127.0.0.1");
    if (config.name_servers.size() > most_name_servers)
        config.name_servers.resize(most_name_servers);
    if (config.search.empty()) {
        const size_t dot = sources.host_name.find('.');
        if (dot != std::string::npos)
            config.search.push_back(sources.host_name.substr(dot + 1));
    }
    if (sources.res_options)
        apply_options(config, *sources.res_options);
    return config;
}

std::vector<std::string> hosts_addresses(const std::string& hosts_text, const std::string& name)
{
    std::vector<std::string> found;
    for (std::string line : lines_of(hosts_text)) {
        line.resize(std::min(line.size(), line.find('#')));
        std::vector<std::string> fields;
        size_t at = 0;
        while (at < line.size()) {
            while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
                ++at;
            const size_t start = at;
            while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at])))
                ++at;
            if (at > start)
                fields.push_back(line.substr(start, at - start));
        }
        if (fields.size() < 2)
            continue;
        const bool named = std::any_of(fields.begin() + 1, fields.end(), [&name](const std::string& field) {
            return field.size() == name.size() && ::strncasecmp(field.c_str(), name.c_str(), name.size()) == 0;
        });
        if (!named)
            continue;
        unsigned char address[sizeof(in6_addr)];
        char text[INET6_ADDRSTRLEN];
        for (const int family : {AF_INET, AF_INET6})
            if (::inet_pton(family, fields[0].c_str(), address) == 1 &&
                ::inet_ntop(family, address, text, sizeof text)) {
                found.push_back(text);
                break;
            }
    }
    return found;
}
