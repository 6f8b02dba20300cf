/*
 * Tests how a comma-separated list of SHA-256 fingerprints is parsed. Each item may be written as
 * openssl prints it, with colons, or as 64 bare hex digits in either case, and blanks around an
 * item are trimmed. An item that fails to parse is reported in badItem, and then no fingerprint is
 * kept at all. fingerprintText turns a parsed fingerprint back into the colon form.
 */
#include "server/requests/admin_certificates.h"

#include <gtest/gtest.h>

namespace tavlink {
namespace {

// Thirty-two colon-separated hex pairs, in upper case as openssl prints them, so fingerprintText
// must give back exactly this text.
const std::string kPrinted = "3F:0A:9B:C4:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:01:02:03:04:05:06:07:08:09:10:20:30";

// Returns a copy of text with every occurrence of drop erased, using C++20 std::erase.
std::string without(std::string text, char drop) {
    std::erase(text, drop);
    return text;
}

TEST(AdminCertificates, ItemsAsOpensslPrintsThemOrWithoutColonsInAnyCase) {
    std::string lower = without(kPrinted, ':');
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Blanks and a tab surround the items, and the trailing comma leaves an empty item, which is
    // skipped rather than counted as bad.
    FingerprintList list = parseFingerprintList(" " + kPrinted + " ,\t" + lower + ",");
    ASSERT_FALSE(list.badItem);
    ASSERT_EQ(list.fingerprints.size(), 2u);
    EXPECT_EQ(list.fingerprints[0], list.fingerprints[1]);
    EXPECT_EQ(list.fingerprints[0][0], 0x3f);
    EXPECT_EQ(list.fingerprints[0][31], 0x30);
    EXPECT_EQ(fingerprintText(list.fingerprints[0]), kPrinted);
    EXPECT_TRUE(parseFingerprintList("").fingerprints.empty());
    EXPECT_FALSE(parseFingerprintList(" , ").badItem);
}

TEST(AdminCertificates, AnItemThatIsNotAFingerprintIsNamedAndNothingIsListed) {
    const std::string cases[] = {
        kPrinted.substr(0, kPrinted.size() - 1),          // 63 digits
        kPrinted + "0",                                    // 65 digits
        "SHA256 Fingerprint=" + kPrinted,                  // the whole openssl line
        "G" + without(kPrinted, ':').substr(1),            // not hex
        kPrinted.substr(0, 40) + " " + kPrinted.substr(41),  // a blank inside
    };
    for (const std::string& item : cases) {
        SCOPED_TRACE(item);
        // A good item comes first: its fingerprint must still be dropped, and the bad item comes
        // back trimmed of the blank after it.
        FingerprintList list = parseFingerprintList(kPrinted + ", " + item + " ");
        ASSERT_TRUE(list.badItem);
        EXPECT_EQ(*list.badItem, item);
        EXPECT_TRUE(list.fingerprints.empty());
    }
}

}  // namespace
}  // namespace tavlink
