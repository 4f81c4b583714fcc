// The kit's own behaviour: rows name failures, REQUIRE ends a case, values compare.
#include "testkit.h"

#include <string>

QL_TEST_CASE(testkitComparesValues)
{
    CHECK_EQ(std::u16string(u"abc"), std::u16string(u"abc"));
    CHECK_EQ(std::string("x"), "x");
    CHECK_EQ(2400u, 2400u);
    CHECK(ql::testkit::describe(std::u16string(u"\u00e9")) == "u\"\xc3\xa9\"");
    CHECK(ql::testkit::describe(std::string(100, 'a')).find("(100 bytes)") != std::string::npos);
}
