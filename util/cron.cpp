// Cron parsing and next-fire-time search.
#include "util/cron.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace trevlin::util {
namespace {

// Turns a cron expression into one 64-bit set per field, where bit v stands for value v, and
// searches those sets for the next matching UTC second. ParseCron expands a named schedule, splits
// the text and has parseField check each of the first six fields against its FieldSpec.
// NextFireTime breaks the start time into a Moment and moves it forward from month down to second,
// starting over from the month whenever a unit has no match left. The two halves meet only in
// CronSchedule, and nothing is kept between calls.
constexpr std::array<std::string_view, 12> monthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The position is the value, so Sunday must stay first: NextFireTime computes weekdays with Sunday
// as 0.
constexpr std::array<std::string_view, 7> weekdayNames = {"Sun", "Mon", "Tue", "Wed",
                                                          "Thu", "Fri", "Sat"};

/// One field's range and, for month and day of week, the names of its values from Min upwards.
struct FieldSpec {
    int Min;
    int Max;
    // Empty for fields without names, so that readName finds nothing and only numbers are
    // accepted.
    std::span<const std::string_view> Names;
};

constexpr FieldSpec secondsField{0, 59, {}};
constexpr FieldSpec minutesField{0, 59, {}};
constexpr FieldSpec hoursField{0, 23, {}};
constexpr FieldSpec dayOfMonthField{1, 31, {}};
constexpr FieldSpec monthField{1, 12, monthNames};
// Sunday is 0 only; 7 is out of range and refused.
constexpr FieldSpec dayOfWeekField{0, 6, weekdayNames};

struct NamedSchedule {
    std::string_view Name;
    std::string_view Fields;
};
// The expansions go through the same parsing as written expressions, so they need all six fields,
// seconds first.
constexpr std::array<NamedSchedule, 5> namedSchedules = {{
    {"@yearly", "0 0 0 1 1 *"},
    {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 0"},
    {"@daily", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
}};

tl::unexpected<Error> invalid(std::string_view reason) {
    return Fail(fmt::format("Invalid cron expression: {}", reason));
}

bool isAny(std::string_view field) { return field == "*" || field == "?"; }

/// Reads a text of decimal digits only; a value too large for int64 reads as the largest one,
/// which every range check then rejects.
std::optional<std::int64_t> readNumber(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        return INT64_MAX;
    }
    return value;
}

// The match is exact, case included: "Mar" has index 2 in the months and gives 1 + 2 = 3, while
// "MAR" gives nothing.
std::optional<std::int64_t> readName(std::string_view text, const FieldSpec& spec) {
    for (std::size_t i = 0; i < spec.Names.size(); ++i) {
        if (spec.Names[i] == text) {
            return spec.Min + static_cast<std::int64_t>(i);
        }
    }
    return std::nullopt;
}

bool inRange(std::int64_t value, const FieldSpec& spec) {
    return value >= spec.Min && value <= spec.Max;
}

/// A number, or a name of the field, that lies in the field's range.
std::optional<int> readValue(std::string_view text, const FieldSpec& spec) {
    std::optional<std::int64_t> value = readNumber(text);
    if (!value) {
        value = readName(text, spec);
    }
    if (!value || !inRange(*value, spec)) {
        return std::nullopt;
    }
    // The range check was made in 64 bits, so narrowing to int cannot change the value.
    return static_cast<int>(*value);
}

// Needs a step of at least 1, or the loop would not end, and values from 0 to 63, or the shift
// would be undefined. From 5 to 59 by 20 sets bits 5, 25 and 45.
std::uint64_t bitsFrom(int first, int last, int step) {
    std::uint64_t bits = 0;
    for (int v = first; v <= last; v += step) {
        bits |= std::uint64_t{1} << v;
    }
    return bits;
}

/// Reads one field by the first form that applies: any, single number, list, range, step, name.
Result<std::uint64_t> parseField(std::string_view text, const FieldSpec& spec) {
    // Both wildcards are taken in whichever field this reads, not just in the two day fields.
    if (isAny(text)) {
        return bitsFrom(spec.Min, spec.Max, 1);
    }
    if (const auto number = readNumber(text)) {
        if (!inRange(*number, spec)) {
            return invalid("single min/max validation");
        }
        return std::uint64_t{1} << *number;
    }
    // Elements are single numbers or names, so a range inside a list, as in "1-5,10", is refused.
    // A repeated element sets the same bit again and does no harm.
    if (text.find(',') != std::string_view::npos) {
        std::uint64_t bits = 0;
        for (const std::string& element : Split(text, ",")) {
            const auto value = readValue(element, spec);
            if (!value) {
                return invalid("list min/max validation");
            }
            bits |= std::uint64_t{1} << *value;
        }
        return bits;
    }
    // This test comes before the one for "/", so "10-20/5" is read as a range whose end "20/5" is
    // no value, and is refused.
    if (text.find('-') != std::string_view::npos) {
        const std::vector<std::string> ends = Split(text, "-");
        if (ends.size() != 2) {
            return invalid("parse range");
        }
        const auto first = readValue(ends[0], spec);
        const auto last = readValue(ends[1], spec);
        if (!first || !last) {
            return invalid("range min/max validation");
        }
        // Ranges do not wrap around: "Mon-Fri" gives 1 to 5, but "Fri-Mon" would be 5 to 1 and
        // fails.
        if (*first > *last) {
            return invalid("fillRange");
        }
        return bitsFrom(*first, *last, 1);
    }
    if (text.find('/') != std::string_view::npos) {
        const std::vector<std::string> parts = Split(text, "/");
        if (parts.size() != 2) {
            return invalid("parse step");
        }
        // The start is a value of the field, and the steps run from it to the field's maximum:
        // "10/20" in minutes gives 10, 30 and 50.
        const auto start = readValue(parts[0], spec);
        if (!start) {
            return invalid("step min/max validation");
        }
        const auto step = readNumber(parts[1]);
        // A step of zero would keep bitsFrom in its loop for good.
        if (!step || *step < 1) {
            return invalid("step value validation");
        }
        // A step beyond the range leaves only the start; clamping keeps the loop in int.
        return bitsFrom(*start, spec.Max, static_cast<int>(std::min<std::int64_t>(*step, 64)));
    }
    if (const auto name = readName(text, spec)) {
        if (!inRange(*name, spec)) {
            return invalid("literal min/max validation");
        }
        return std::uint64_t{1} << *name;
    }
    return invalid("parse");
}

/// A UTC date and time of day, broken into the fields a schedule matches.
struct Moment {
    std::int64_t Year;
    int Month;  ///< 1-12
    int Day;    ///< 1-31
    int Hour;
    int Minute;
    int Second;
};

constexpr std::int64_t nanosPerSecond = 1'000'000'000;
constexpr std::int64_t secondsPerDay = 86'400;

// Rounds towards negative infinity, where plain division rounds towards zero. Second -1 must fall
// on day -1, not day 0, for times before 1970 to get the right date.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool isLeapYear(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(std::int64_t year, int month) {
    constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : days[static_cast<std::size_t>(month - 1)];
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (the era-based algorithms that
// are exact for every year without loops).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last, where it shifts no other month.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = floorDiv(year, 400);
    const std::int64_t yearOfEra = year - era * 400;
    // The fraction gives the days before a month counted from March: 0 for March, 155 / 5 = 31 for
    // April, 308 / 5 = 61 for May.
    const std::int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 146097 is the number of days in 400 years, and 719468 moves day 0 from 0000-03-01 to
    // 1970-01-01. For that date the era is 4 and the day of the era 135080, so 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

Moment momentFromSeconds(std::int64_t seconds) {
    const std::int64_t days = floorDiv(seconds, secondsPerDay);
    // Lies between 0 and 86399 even for negative seconds, because days was rounded down.
    const std::int64_t secondOfDay = seconds - days * secondsPerDay;
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = floorDiv(shifted, 146097);
    const std::int64_t dayOfEra = shifted - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 gives a year from 0 to 399.
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Undoes the month formula of daysFromCivil: day 306 of a year starting in March gives 1532 /
    // 153 = 10, which is January.
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    return Moment{year,
                  month,
                  day,
                  static_cast<int>(secondOfDay / 3600),
                  static_cast<int>(secondOfDay / 60 % 60),
                  static_cast<int>(secondOfDay % 60)};
}

std::int64_t secondsFromMoment(const Moment& m) {
    return daysFromCivil(m.Year, m.Month, m.Day) * secondsPerDay + m.Hour * 3600 + m.Minute * 60 +
           m.Second;
}

/// Returns the smallest value from `from` to `last` whose bit is set, or -1.
int nextBit(std::uint64_t bits, int from, int last) {
    for (int v = from; v <= last; ++v) {
        if ((bits >> v) & 1U) {
            return v;
        }
    }
    return -1;
}

bool hasBit(std::uint64_t bits, int value) { return ((bits >> value) & 1U) != 0; }

// This and the three functions below carry into one another, as 23:59 on 31 December needs. Each
// sets the smaller fields to their lowest value, since a later start would skip matching times.
void startOfNextMonth(Moment& m) {
    m = Moment{m.Month == 12 ? m.Year + 1 : m.Year, m.Month == 12 ? 1 : m.Month + 1, 1, 0, 0, 0};
}

void startOfNextDay(Moment& m) {
    if (m.Day == daysInMonth(m.Year, m.Month)) {
        startOfNextMonth(m);
        return;
    }
    m = Moment{m.Year, m.Month, m.Day + 1, 0, 0, 0};
}

void startOfNextHour(Moment& m) {
    if (m.Hour == 23) {
        startOfNextDay(m);
        return;
    }
    m.Hour += 1;
    m.Minute = 0;
    m.Second = 0;
}

void startOfNextMinute(Moment& m) {
    if (m.Minute == 59) {
        startOfNextHour(m);
        return;
    }
    m.Minute += 1;
    m.Second = 0;
}

/// Whether some month of the schedule has one of its days of month; the 29th of February counts,
/// as leap years bring it. A weekday restriction always finds days.
bool canMatchSomeDay(const CronSchedule& schedule) {
    if (!schedule.DayOfMonthRestricted) {
        return true;
    }
    constexpr std::array<int, 12> longest = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int month = 1; month <= 12; ++month) {
        if (hasBit(schedule.Months, month) &&
            nextBit(schedule.DaysOfMonth, 1, longest[static_cast<std::size_t>(month - 1)]) >= 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

Result<CronSchedule> ParseCron(std::string_view expression) {
    for (const NamedSchedule& named : namedSchedules) {
        if (expression == named.Name) {
            expression = named.Fields;
            break;
        }
    }
    const std::vector<std::string> fields = Split(expression, " ");
    if (fields.size() != 6 && fields.size() != 7) {
        return invalid("length");
    }
    CronSchedule schedule;
    schedule.DayOfMonthRestricted = !isAny(fields[3]);
    schedule.DayOfWeekRestricted = !isAny(fields[5]);
    // NextFireTime looks at only one of the two day fields, so at least one must be "*" or "?". "0
    // 0 12 1 * Mon" is refused here.
    if (schedule.DayOfMonthRestricted && schedule.DayOfWeekRestricted) {
        return invalid("day field set twice");
    }
    if (fields.size() == 7 && fields[6] != "*") {
        return invalid("year field not supported, use asterisk");
    }

    // The order must be that of the fields in the expression, as the loop pairs them by index.
    const std::array<std::pair<std::uint64_t*, const FieldSpec*>, 6> targets = {{
        {&schedule.Seconds, &secondsField},
        {&schedule.Minutes, &minutesField},
        {&schedule.Hours, &hoursField},
        {&schedule.DaysOfMonth, &dayOfMonthField},
        {&schedule.Months, &monthField},
        {&schedule.DaysOfWeek, &dayOfWeekField},
    }};
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto bits = parseField(fields[i], *targets[i].second);
        if (!bits) {
            // The first bad field ends the parsing, and its error is passed on unchanged.
            return tl::unexpected(bits.error());
        }
        *targets[i].first = *bits;
    }
    return schedule;
}

// The result is strictly later than afterNanos and falls on a whole second. For "0 0 12 31 * *"
// after 2023-04-05 10:00:00, April has no 31st, so the search moves to 1 May, then to 31 May at
// midnight, then to 12:00:00 that day.
Result<std::int64_t> NextFireTime(const CronSchedule& schedule, std::int64_t afterNanos) {
    if (!canMatchSomeDay(schedule)) {
        return Fail("cron expression matches no date");
    }
    // The last whole second that 64-bit nanoseconds can hold.
    constexpr std::int64_t lastSecond = INT64_MAX / nanosPerSecond;
    // Rounding down and adding one gives the first whole second after the start: 1.5 s and 1.0 s
    // both lead to 2. Passing a returned time back in therefore yields the following one, not the
    // same again.
    Moment m = momentFromSeconds(floorDiv(afterNanos, nanosPerSecond) + 1);
    const std::int64_t lastYear = momentFromSeconds(lastSecond).Year;
    // Each pass either accepts the moment or moves it to the start of the next candidate unit,
    // so the number of passes is bounded by a few per day tried, and days are skipped by month.
    while (m.Year <= lastYear) {
        const int month = nextBit(schedule.Months, m.Month, 12);
        if (month < 0) {
            m = Moment{m.Year + 1, 1, 1, 0, 0, 0};
            continue;
        }
        // The day and time are kept only if the month already matches; in a later month the search
        // must begin at its first second. The day, hour and minute steps below follow the same
        // rule.
        if (month != m.Month) {
            m = Moment{m.Year, month, 1, 0, 0, 0};
        }
        if (schedule.DayOfMonthRestricted) {
            // The limit is the real length of this month, so day 31 passes over April, and 29
            // February waits for a leap year.
            const int day = nextBit(schedule.DaysOfMonth, m.Day, daysInMonth(m.Year, m.Month));
            if (day < 0) {
                startOfNextMonth(m);
                continue;
            }
            if (day != m.Day) {
                m = Moment{m.Year, m.Month, day, 0, 0, 0};
            }
        } else if (schedule.DayOfWeekRestricted) {
            // 1970-01-01 was a Thursday.
            const std::int64_t days = daysFromCivil(m.Year, m.Month, m.Day) + 4;
            // A remainder that stays between 0 and 6 before 1970 too: for 1969-12-27, days is -1
            // and the result 6, a Saturday.
            const auto weekday = static_cast<int>(days - floorDiv(days, 7) * 7);
            if (!hasBit(schedule.DaysOfWeek, weekday)) {
                startOfNextDay(m);
                continue;
            }
        }
        const int hour = nextBit(schedule.Hours, m.Hour, 23);
        // No hour is left today, so the next day goes back through the month and day tests, which
        // it may fail.
        if (hour < 0) {
            startOfNextDay(m);
            continue;
        }
        if (hour != m.Hour) {
            m = Moment{m.Year, m.Month, m.Day, hour, 0, 0};
        }
        const int minute = nextBit(schedule.Minutes, m.Minute, 59);
        if (minute < 0) {
            startOfNextHour(m);
            continue;
        }
        if (minute != m.Minute) {
            m.Minute = minute;
            m.Second = 0;
        }
        const int second = nextBit(schedule.Seconds, m.Second, 59);
        if (second < 0) {
            startOfNextMinute(m);
            continue;
        }
        // Seconds are the smallest unit, so there is nothing below to reset and the moment now
        // matches every field.
        m.Second = second;
        const std::int64_t seconds = secondsFromMoment(m);
        // The year test lets through the whole last year, but the range ends partway through it.
        // Any further match would be later still, so the search stops before the multiplication
        // can overflow.
        if (seconds > lastSecond) {
            break;
        }
        return seconds * nanosPerSecond;
    }
    return Fail("cron expression has no fire time within the representable range");
}

}  // namespace trevlin::util
