/*
 * Table tests for the text helpers and the client id map parser: token replacement, socket
 * addresses turned into text with IPv4-mapped IPv6 shown as IPv4, case-insensitive search that
 * returns an offset, lenient leading-integer parsing, and a comma list read as from/to pairs.
 */
#include "runtime/text_helpers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>

#include "runtime/client_id_map.h"
#include "tests/support/socket_address.h"

namespace tavlink {
namespace {

TEST(ReplaceAll, Table) {
    struct Case {
        const char* text;
        const char* token;
        const char* value;
        const char* expected;
    };
    // Replacement scans left to right without overlap, so "aaa" with "aa" gives "ba" and not "bb".
    // An empty value deletes every token.
    const Case cases[] = {
        {"a $X$ b $X$", "$X$", "1", "a 1 b 1"},
        {"$X$", "$X$", "$X$$X$", "$X$$X$"},  // inserted text is not searched again
        {"none here", "$X$", "1", "none here"},
        {"$X$$X$", "$X$", "", ""},
        {"aaa", "aa", "b", "ba"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, replaceAll(c.text, c.token, c.value)) << c.text;
}

// value() throws when the text is not an address, which fails the calling test.
sockaddr_storage numericAddress(const char* text) { return test::socketAddress(text).value(); }

TEST(AddressToText, FamiliesAndMappedAddresses) {
    EXPECT_EQ("192.168.1.20", addressToText(numericAddress("192.168.1.20")));
    // An IPv4 address carried in IPv6 form is printed as plain IPv4.
    EXPECT_EQ("10.0.0.5", addressToText(numericAddress("::ffff:10.0.0.5")));
    EXPECT_EQ("fe80::1", addressToText(numericAddress("fe80:0:0:0:0:0:0:1")));
    EXPECT_EQ("::1", addressToText(numericAddress("::1")));
    // A null address with length 0 gives no text.
    EXPECT_EQ(std::nullopt, addressToText(nullptr, 0));
}

TEST(StrCaseFind, Table) {
    EXPECT_EQ(0u, strCaseFind("anything", ""));
    // The match starts after "Logitech " (9 characters) and "G29 " (4), at offset 13.
    EXPECT_EQ(13u, strCaseFind("Logitech G29 Driving", "driving"));
    // A needle longer than the text is reported as no match, and an empty needle matches at 0.
    EXPECT_EQ(std::nullopt, strCaseFind("abc", "abcd"));
    EXPECT_EQ(2u, strCaseFind("xxWHEEL", "wheel"));
}

TEST(ParseLeadingInteger, Table) {
    struct Case {
        const char* text;
        std::optional<long long> value;
    };
    // Leading spaces and a sign are accepted and trailing text is ignored. A lone sign is
    // rejected. A value too large for long long is clamped to its maximum rather than rejected.
    const Case cases[] = {{"12abc", 12},   {"  -7", -7},        {"+3", 3}, {"", std::nullopt},
                          {"abc", std::nullopt}, {"-", std::nullopt}, {"0", 0},
                          {"99999999999999999999999", 9223372036854775807LL}};
    for (const auto& c : cases) {
        auto parsed = parseLeadingInteger(c.text);
        if (!c.value) {
            EXPECT_FALSE(parsed) << c.text;
        } else {
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(*c.value, parsed->value) << c.text;
        }
    }
}

TEST(ClientIdMapParsing, PairsSkippedEmptiesAndOddTail) {
    // The empty field between "bob" and "carol" is skipped, and the remaining fields pair up in
    // order.
    auto map = parseClientIdMap("alice,bob,,carol,dave");
    ASSERT_EQ(2u, map.size());
    EXPECT_EQ("alice", map[0].from);
    EXPECT_EQ("bob", map[0].to);
    EXPECT_EQ("carol", map[1].from);
    EXPECT_EQ("dave", map[1].to);
    // A trailing field without a partner is dropped.
    auto odd = parseClientIdMap("a,b,c");
    ASSERT_EQ(1u, odd.size());
    EXPECT_EQ("a", odd[0].from);
    EXPECT_TRUE(parseClientIdMap("").empty());
    // A 64-character name leaves no pair while 63 characters keep one, so the length limit falls
    // between the two.
    EXPECT_TRUE(parseClientIdMap(std::string(64, 'x') + ",y").empty());
    EXPECT_EQ(1u, parseClientIdMap(std::string(63, 'x') + ",y").size());
}

}  // namespace
}  // namespace tavlink
