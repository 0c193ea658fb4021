#include "text/dates.h"

#include <cstdio>

namespace {

bool parse_number(const std::string& text, size_t pos, size_t count, long long& value)
{
    if (pos + count > text.size())
        return false;
    value = 0;
    for (size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

// Howard Hinnant's days_from_civil / civil_from_days, proleptic Gregorian.
long long days_from_civil(civil_date_t d)
{
    const long long y = d.year - (d.month <= 2 ? 1 : 0);
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long mp = (d.month + 9) % 12;
    const long long doy = (153 * mp + 2) / 5 + d.day - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

civil_date_t civil_from_days(long long z)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::optional<int64_t> parse_rfc1123(const std::string& text)
{
    // "Tue, 15 Dec 2026 13:30:56 GMT": fixed layout, English names.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static const char* const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    if (text.size() != 29 || text.compare(3, 2, ", ") != 0 || text[7] != ' ' || text[11] != ' ' ||
        text[16] != ' ' || text[19] != ':' || text[22] != ':' || text.compare(25, 4, " GMT") != 0)
        return std::nullopt;
    bool known_day = false;
    for (const char* day : days)
        known_day = known_day || text.compare(0, 3, day) == 0;
    unsigned month = 0;
    for (unsigned m = 0; m < 12; ++m)
        if (text.compare(8, 3, months[m]) == 0)
            month = m + 1;
    long long day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!known_day || month == 0 || !parse_number(text, 5, 2, day) || !parse_number(text, 12, 4, year) ||
        !parse_number(text, 17, 2, hour) || !parse_number(text, 20, 2, minute) ||
        !parse_number(text, 23, 2, second))
        return std::nullopt;
    static const unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned last_day = month == 2 && !leap ? 28 : month_days[month - 1];
    if (day < 1 || day > last_day || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    const long long days_since_epoch = days_from_civil({year, month, static_cast<unsigned>(day)});
    return static_cast<int64_t>(days_since_epoch * 86400 + hour * 3600 + minute * 60 + second);
}

std::string format_rfc1123(long long t)
{
    static const char* const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long long day = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long secs = t - day * 86400;
    civil_date_t date = civil_from_days(day);
    char text[64];
    (void)std::snprintf(text, sizeof text, "%s, %02u %s %04lld %02lld:%02lld:%02lld GMT",
                  days[((day % 7) + 7) % 7], date.day, months[date.month - 1], date.year, secs / 3600,
                  (secs / 60) % 60, secs % 60);
    return text;
}
