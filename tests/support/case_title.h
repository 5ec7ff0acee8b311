// A case of a table, named by its title: in test names and wherever gtest
// prints it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace fixtures {

// A case of a table: anything with a title that names it.
template <typename Case>
concept Titled = requires(const Case& c, std::ostream& os) { os << c.title; };

// A case as gtest prints it in failures and test lists: its title. A test
// file takes it in with `using fixtures::PrintTo;` in the namespace of its
// cases, where gtest's lookup by argument type finds it.
template <Titled Case>
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.title;
}

// A test name from a case's title: its number, then letters and digits.
inline std::string title_of(const std::string& title)
{
    return title;
}
template <typename Case>
std::string title_of(const Case& c)
{
    return c.title;
}

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info)
{
    std::string name = std::to_string(info.index) + "_";
    for (const char c : title_of(info.param)) name += std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    return name;
}

}  // namespace fixtures
