// The Date header value an INVITE's reference time is read from and the one
// the stack writes, against Python's email.utils: formatdate(t, usegmt=True)
// writes the text we must write, parsedate_to_datetime gives the instant we
// must read from it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "stir_peer.h"
#include "ua/stir/passport.h"

namespace brenvo::stir {
namespace {

struct Moment {
    const char* what;
    std::uint64_t seconds;
};

// Python's text and instant for each second, one "text|seconds" line each.
std::vector<std::pair<std::string, std::string>> python_dates(const std::vector<Moment>& instants) {
    std::string args;
    for (const Moment& i : instants) args += " " + std::to_string(i.seconds);
    const std::string out = test::run_output(
        std::string(BRENVO_PYTHON3) +
        " -c 'import sys, email.utils as u\n"
        "for a in sys.argv[1:]:\n"
        "    t = u.formatdate(int(a), usegmt=True)\n"
        "    print(t + \"|\" + str(int(u.parsedate_to_datetime(t).timestamp())))'" +
        args + " 2>&1");
    std::vector<std::pair<std::string, std::string>> lines;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        const std::size_t bar = line.find('|');
        lines.emplace_back(line.substr(0, bar), bar == std::string::npos ? std::string() : line.substr(bar + 1));
    }
    return lines;
}

TEST(DateAgainstPython, WrittenAsFormatdateAndReadAsParsedate) {
    if (!stir_peer::python_has("email.utils")) GTEST_SKIP() << "python3 is not installed";
    const std::vector<Moment> instants = {
        {"the epoch", 0},
        {"its first second", 1},
        {"a leap day in a leap year", 68169600},
        {"the last second of 1999", 946684799},
        {"2000's leap day, divisible by 400", 951782400},
        {"the last second of that day", 951868799},
        {"noon of a leap day", 1709208000},
        {"the last second of a 32-bit signed count", 2147483647},
        {"the first second past it", 2147483648},
        {"one more", 2147483649},
        {"the end of February 2100, not a leap year", 4107542399},
        {"1 March 2100", 4107542400},
        {"the last second of a 32-bit unsigned count", 4294967295},
        {"the first second past it", 4294967296},
        {"2400's leap day", 13574563200},
        {"the last second of a four-digit year", 253402300799},
    };
    const auto python = python_dates(instants);
    ASSERT_EQ(python.size(), instants.size()) << (python.empty() ? "" : python.back().first);
    for (std::size_t i = 0; i < instants.size(); ++i) {
        SCOPED_TRACE(instants[i].what);
        const auto& [text, seconds] = python[i];
        EXPECT_EQ(date_value(instants[i].seconds), text);
        const std::optional<std::uint64_t> read = read_date_value(text);
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(std::to_string(*read), seconds) << text;
    }
}

}  // namespace
}  // namespace brenvo::stir
