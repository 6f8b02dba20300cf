// Client and device values against the real /bin/sh: whatever a value holds,
// the command reads back exactly that text and nothing else runs.
#include <sys/wait.h>

#include <cctype>

#include "runtime/hook_placeholders.h"
#include "tests/runtime/hook_fixture.h"

namespace tavlink::test {
namespace {

// Every test fills env.clients and runs hooks under this same id.
constexpr std::uint16_t kRequester = 5;

// The expected output is always before + value + after, since those are the characters the shell
// itself keeps around the value.
struct QuotingContext {
    const char* name;
    const char* command;  // writes what the shell read to @DIR@/out, exits 1 (allow)
    const char* before;   // text the command puts around the value
    const char* after;
};

// Each command puts $CLIENT_ID$ in a different sh lexical position; for example "glued to quoted
// text" prints x + value + yz because the shell strips the quotes around y and z. In "after a
// here-document operator" the token is still on the operator's line, which is command text and not
// the document body. "after backquotes and braces" expects "ah" only when HOME is set, since
// ${HOME:+h} is empty otherwise.
const QuotingContext kContexts[] = {
    {"unquoted", "printf %s $CLIENT_ID$ > @DIR@/out; exit 1", "", ""},
    {"double quotes", "printf %s \"<$CLIENT_ID$>\" > @DIR@/out; exit 1", "<", ">"},
    {"single quotes", "printf %s '<$CLIENT_ID$>' > @DIR@/out; exit 1", "<", ">"},
    {"glued to quoted text", "printf %s x$CLIENT_ID$\"y\"'z' > @DIR@/out; exit 1", "x", "yz"},
    {"after a dollar", "printf %s $$CLIENT_ID$ > @DIR@/out; exit 1", "$", ""},
    {"after a dollar in double quotes", "printf %s \"$$CLIENT_ID$\" > @DIR@/out; exit 1", "$", ""},
    {"single quote inside double", "printf %s \"'$CLIENT_ID$'\" > @DIR@/out; exit 1", "'", "'"},
    {"double quote inside single", "printf %s '\"$CLIENT_ID$\"' > @DIR@/out; exit 1", "\"", "\""},
    {"command substitution", "printf %s \"$(printf %s $CLIENT_ID$)\" > @DIR@/out; exit 1", "", ""},
    {"double quotes in command substitution", "printf %s \"$(printf %s \"[$CLIENT_ID$]\")\" > @DIR@/out; exit 1",
     "[", "]"},
    {"after an escaped backslash", "printf %s \\\\$CLIENT_ID$ > @DIR@/out; exit 1", "\\", ""},
    {"after an escaped backslash in double quotes", "printf %s \"\\\\$CLIENT_ID$\" > @DIR@/out; exit 1", "\\", ""},
    {"backslash in single quotes", "printf %s '\\$CLIENT_ID$' > @DIR@/out; exit 1", "\\", ""},
    {"after a here-document operator", "cat <<E >/dev/null 2>&1; printf %s $CLIENT_ID$ > @DIR@/out; exit 1", "", ""},
    {"after backquotes and braces", "x=${HOME:+h}; printf %s `printf a`$x$CLIENT_ID$ > @DIR@/out; exit 1", "ah", ""},
};

// "@SIDE@" is a file that must never appear.
const char* const kValues[] = {
    "it's",
    "say \"hi\"",
    "$(touch @SIDE@)",
    "`touch @SIDE@`",
    "a; touch @SIDE@",
    "a\ntouch @SIDE@\nb",
    "$CLIENT_HOSTNAME$",
    "back\\slash\\",
    "'; touch @SIDE@; '",
    "\"; touch @SIDE@; \"",
    "\\\"; touch @SIDE@; \\\"",
    "'\\''",
    "*",
    "  two  spaces ",
    "${IFS}$HOME",
    "$'\\x41'",
    "",
    ") ; touch @SIDE@ ; (",
    "} #",
    "|touch @SIDE@",
    "&& touch @SIDE@ &&",
};

class HookQuotingTest : public HookTest {};

// gtest finds this overload by argument-dependent lookup and prints a failing parameter by its
// name instead of its raw bytes.
void PrintTo(const QuotingContext& context, std::ostream* out) { *out << context.name; }

class HookQuotingContextTest : public HookTest, public ::testing::WithParamInterface<QuotingContext> {};

// The hostname is HOSTNAME-LEAK, so an out file holding it would show that the $CLIENT_HOSTNAME$
// value was scanned a second time.
TEST_P(HookQuotingContextTest, ShellReadsBackEveryClientValue) {
    const QuotingContext& context = GetParam();
    for (const char* raw : kValues) {
        // @SIDE@ becomes a real path in the temp directory, so any injected touch leaves a file
        // the last check finds.
        std::string value = replaceAll(raw, "@SIDE@", dir.file("side"));
        SCOPED_TRACE("value: " + value);
        env.clients[kRequester] = HookClientInfo{value, "HOSTNAME-LEAK", std::string("127.0.0.1")};
        // Removing out first makes the fileExists check prove that this run wrote it, not an
        // earlier value.
        std::remove(dir.file("out").c_str());
        // The third argument is the unignore text, which none of these commands uses.
        int verdict = runOnDeviceUnignore(inDir(context.command), kRequester, "unused");
        EXPECT_EQ(verdict, kHookAllow);
        EXPECT_TRUE(fileExists(dir.file("out")));
        EXPECT_EQ(readFile(dir.file("out")), context.before + value + context.after);
        EXPECT_FALSE(fileExists(dir.file("side")));
    }
}

// Builds a gtest-legal name by dropping each non-alphanumeric and capitalising the character after
// it, e.g. "after a dollar" becomes "AfterADollar". The casts to unsigned char keep isalnum and
// toupper defined for bytes above 127.
std::string contextName(const ::testing::TestParamInfo<QuotingContext>& info) {
    std::string name;
    bool upper = true;
    for (const char* p = info.param.name; *p; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p))) {
            name.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p);
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Contexts, HookQuotingContextTest, ::testing::ValuesIn(kContexts), contextName);

// If a value with a newline went in raw, it would end the comment and start a new command line;
// the hook must still run and exit 1 must still count as allow.
TEST_F(HookQuotingTest, ValueInACommentCannotEndIt) {
    for (const char* raw : kValues) {
        std::string value = replaceAll(raw, "@SIDE@", dir.file("side"));
        SCOPED_TRACE(value);
        // The IP is absent here; the command uses only $CLIENT_ID$.
        env.clients[kRequester] = HookClientInfo{value, "h", std::nullopt};
        EXPECT_EQ(runClientHook("OnAddReverseClient", inDir("touch @DIR@/ran; exit 1 # by $CLIENT_ID$"), kRequester),
                  kHookAllow);
        EXPECT_TRUE(fileExists(dir.file("ran")));
        EXPECT_FALSE(fileExists(dir.file("side")));
    }
}

// Each value is itself a token, and the expected line holds them all literally, so expansion makes
// one pass over the command and never rescans what it inserted. The unignore argument also stays
// "$CLIENT_IP$" while the real $CLIENT_IP$ becomes 10.1.2.3.
TEST_F(HookQuotingTest, InsertedTextIsNeverScannedAgain) {
    env.clients[kRequester] = HookClientInfo{"$CLIENT_HOSTNAME$", "$CLIENT_ID$ $UNIGNORE$", std::string("10.1.2.3")};
    EXPECT_EQ(runOnDeviceUnignore(inDir("printf '%s|%s|%s|%s' $CLIENT_ID$ \"$CLIENT_HOSTNAME$\" $CLIENT_IP$ "
                                        "'$UNIGNORE$' > @DIR@/out; exit 1"),
                                  kRequester, "$CLIENT_IP$"),
              kHookAllow);
    EXPECT_EQ(readFile(dir.file("out")), "$CLIENT_HOSTNAME$|$CLIENT_ID$ $UNIGNORE$|10.1.2.3|$CLIENT_IP$");
}

// $SERIAL$ has no value and stays as written, like the unknown $NOPE$, the backslash-escaped token
// and the unterminated $ADDRESS at the end; only the plain $ADDRESS$ becomes 7, and nothing needs
// the environment.
TEST_F(HookQuotingTest, UnknownOrMissingTokensStayAsWritten) {
    auto expanded = expandPlaceholders("a $NOPE$ $SERIAL$ $ADDRESS$ \\$ADDRESS$ $ADDRESS",
                                       {{"$SERIAL$", std::nullopt}, {"$ADDRESS$", "7"}});
    ASSERT_TRUE(expanded);
    EXPECT_EQ(expanded->text, "a $NOPE$ $SERIAL$ 7 \\$ADDRESS$ $ADDRESS");
    EXPECT_TRUE(expanded->environment.empty());
}

// $DEVPATH$ goes in raw even though it splits into two words, while $CLIENT_ID$ is quoted for its
// spot: inside double quotes o'k needs nothing, unquoted it becomes 'o'\''k'.
TEST_F(HookQuotingTest, ServerValuesAreInsertedAsTheyAre) {
    auto expanded = expandPlaceholders("x $DEVPATH$ '$VENDOR_ID$' \"$CLIENT_ID$\" $CLIENT_ID$",
                                       {{"$DEVPATH$", "/sys/a b"}, {"$VENDOR_ID$", "046d"}, {"$CLIENT_ID$", "o'k"}});
    ASSERT_TRUE(expanded);
    EXPECT_EQ(expanded->text, "x /sys/a b '046d' \"o'k\" 'o'\\''k'");
}

// Raw server text decides where $CLIENT_ID$ lands: an empty $REASON$ or one ending in a blank
// leaves # starting a word, so the client value sits in a comment its newline must not end. A bare
// quote opens a string the client value must complete so that printf prints exactly that value.
TEST_F(HookQuotingTest, ServerValuesChangeTheContextAsTheShellSeesIt) {
    const std::string value = "a\ntouch " + dir.file("side") + "\nb'c";
    struct Row {
        const char* command;
        const char* server;  // value of $REASON$
        const char* expected;
    } rows[] = {
        // An empty value or a trailing blank puts the "#" at the start of a word: a comment.
        {"printf %s ok > @DIR@/out; exit 0 $REASON$#$CLIENT_ID$", "", "ok"},
        {"printf %s ok > @DIR@/out; exit 0 $REASON$#$CLIENT_ID$", "x ", "ok"},
        // A quote in it opens a context the client value then stands in.
        {"printf %s $REASON$$CLIENT_ID$' > @DIR@/out; exit 0", "'", nullptr},
        {"printf %s $REASON$$CLIENT_ID$\" > @DIR@/out; exit 0", "\"", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        std::remove(dir.file("out").c_str());
        auto expanded = expandPlaceholders(inDir(row.command), {{"$REASON$", row.server}, {"$CLIENT_ID$", value}});
        ASSERT_TRUE(expanded);
        // The environment entries go along because some values are carried there rather than in
        // the text.
        ShellResult run = runShellCommand(expanded->text, expanded->environment);
        ASSERT_TRUE(run.started);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        EXPECT_EQ(readFile(dir.file("out")), row.expected ? std::string(row.expected) : value);
        EXPECT_FALSE(fileExists(dir.file("side")));
    }
}

// The secret holds quotes, $( ), backquotes, a semicolon and a newline, and must still reach the
// shell unchanged in every row.
TEST_F(HookQuotingTest, PasswordTravelsInTheEnvironmentOnly) {
    struct Row {
        const char* command;
        const char* before;
        const char* after;
    } rows[] = {
        {"printf %s $PASSWORD$ > @DIR@/out", "", ""},
        {"printf %s \"<$PASSWORD$>\" > @DIR@/out", "<", ">"},
        {"printf %s '<$PASSWORD$>' > @DIR@/out", "<", ">"},
        {"printf %s $$PASSWORD$ > @DIR@/out", "$", ""},
    };
    const std::string secret = "s3cr'et\"$(touch " + dir.file("side") + ") `x` ;\n end";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        auto expanded = expandPlaceholders(inDir(row.command), {{"$PASSWORD$", secret}});
        ASSERT_TRUE(expanded);
        // Its leading "s3cr" must be absent from the command text, so the secret can only arrive
        // through expanded->environment.
        EXPECT_EQ(expanded->text.find("s3cr"), std::string::npos);
        ShellResult run = runShellCommand(expanded->text, expanded->environment);
        ASSERT_TRUE(run.started);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        EXPECT_EQ(readFile(dir.file("out")), row.before + secret + row.after);
        EXPECT_FALSE(fileExists(dir.file("side")));
    }
}

// These spots are inside backquotes, a parameter-expansion word, arithmetic, a case word, after
// ${...} or $'...' quoting the shell reads differently, and inside or after a here-document. Each
// hook must be refused before it runs, so the side file that every command writes never appears.
TEST_F(HookQuotingTest, ValueWhereItCannotBeQuotedRefusesTheHook) {
    const char* commands[] = {
        "echo `echo $CLIENT_ID$` > @DIR@/side; exit 1",
        "echo \"`echo $CLIENT_ID$`\" > @DIR@/side; exit 1",
        "echo ${X:-$CLIENT_ID$} > @DIR@/side; exit 1",
        "echo $(( $CLIENT_ID$ )) > @DIR@/side; exit 1",
        "echo $(case $CLIENT_ID$ in a) echo a;; esac) > @DIR@/side; exit 1",
        "echo \"${X:-'}'}\" $CLIENT_ID$ > @DIR@/side; exit 1",
        "echo $'\\'' $CLIENT_ID$ > @DIR@/side; exit 1",
        "cat > @DIR@/side <<EOF\n$CLIENT_ID$\nEOF\nexit 1",
        "cat <<EOF > /dev/null\nit's\nEOF\necho $CLIENT_ID$ > @DIR@/side; exit 1",
    };
    env.clients[kRequester] = HookClientInfo{"id", "host", std::string("127.0.0.1")};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(runClientHook("OnAddReverseClient", inDir(command), kRequester), kHookRefuse);
        EXPECT_FALSE(fileExists(dir.file("side")));
    }
    // Checked once after the loop, so at least one of the refusals must have logged each line.
    EXPECT_TRUE(logged("$CLIENT_ID$ stands where its value cannot be quoted"));
    EXPECT_TRUE(logged("Error 22 starting OnAddReverseClient, Invalid argument"));
    // Server values are fine there.
    EXPECT_EQ(runClientHook("OnAddReverseClient", inDir("echo `echo $CLIENT_IP$` > @DIR@/ip; exit 1"), kRequester),
              kHookAllow);
    // The server value is inserted raw even inside backquotes; echo adds the trailing newline.
    EXPECT_EQ(readFile(dir.file("ip")), "127.0.0.1\n");
}

// An embedded quote closes the quoted word, adds an escaped quote and reopens it, so it's becomes
// 'it'\''s'.
TEST(ShellQuote, OneSingleQuotedWord) {
    EXPECT_EQ(shellQuote(""), "''");
    EXPECT_EQ(shellQuote("a b"), "'a b'");
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace tavlink::test
