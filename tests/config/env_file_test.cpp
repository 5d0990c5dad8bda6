#include "daemon/env_file.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using qelvor_daemon::env_file::Entry;
using qelvor_daemon::env_file::parse;

struct Case {
    const char* name;
    std::string text;
    std::vector<Entry> entries;
    bool complete;
};

// The environment seen by substitution.
std::optional<std::string> lookup(std::string_view name) {
    static const std::map<std::string, std::string, std::less<>> env = {
        {"HOME", "/home/me"}, {"A", "from-env"}, {"EMPTY", ""}};
    if (auto it = env.find(name); it != env.end())
        return it->second;
    return std::nullopt;
}

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        const auto parsed = parse(c.text, lookup);
        EXPECT_EQ(parsed.entries, c.entries) << c.name;
        EXPECT_EQ(parsed.complete, c.complete) << c.name;
    }
}

TEST(EnvFile, Lines) {
    run({
        {"plain", "K=v\nL=w\n", {{"K", "v"}, {"L", "w"}}, true},
        {"no final newline", "K=v", {{"K", "v"}}, true},
        {"blanks around =", "  K  =  v  \n", {{"K", "v"}}, true},
        {"tabs", "\tK\t=\tv\t\n", {{"K", "v"}}, true},
        {"empty value", "K=\nL=\"\"\nM=''\n", {{"K", ""}, {"L", ""}, {"M", ""}}, true},
        {"comments and blank lines", "# c\n\n   \n  # indented\nK=v\n#end", {{"K", "v"}}, true},
        {"export prefix", "export K=v\nexport  L = w\n", {{"K", "v"}, {"L", "w"}}, true},
        {"export as a name", "export=1\nexported=2\n", {{"export", "1"}, {"exported", "2"}}, true},
        {"key characters", "_a.B9=1\n", {{"_a.B9", "1"}}, true},
        {"repeated key kept in order", "K=1\nK=2\n", {{"K", "1"}, {"K", "2"}}, true},
        {"CRLF", "K=v\r\nL='w'\r\n", {{"K", "v"}, {"L", "w"}}, true},
        {"lone CR at the end", "K=v\r", {{"K", "v"}}, true},
        {"BOM", "\xEF\xBB\xBFK=v\n", {{"K", "v"}}, true},
        {"UTF-8 value", "K=caf\xc3\xa9 # \xe2\x80\x94\n", {{"K", "caf\xc3\xa9"}}, true},
    });
}

TEST(EnvFile, Values) {
    run({
        {"hash inside value", "K=a#b\n", {{"K", "a#b"}}, true},
        {"hash at value start", "K=#b\n", {{"K", "#b"}}, true},
        {"comment after blank", "K=ab # note\nL= # only a note\n", {{"K", "ab"}, {"L", ""}}, true},
        {"single quotes literal", "K='a $A \\n \"x\"'\n", {{"K", "a $A \\n \"x\""}}, true},
        {"double quote escapes",
         R"(K="a\nb\tc\\d\"e\$A\'f\qg")",
         {{"K", "a\nb\tc\\d\"e$A'f\\qg"}},
         true},
        {"quoted blanks and hash", "K=\"  a # b  \" # c\n", {{"K", "  a # b  "}}, true},
        {"pieces joined", "K=a'b c'\"d\"e\n", {{"K", "ab cde"}}, true},
        {"backslash unquoted", "K=a\\ b\\$A\\'\n", {{"K", "a b$A'"}}, true},
        {"multi-line double",
         "K=\"line1\nline2\"\nL=x\n",
         {{"K", "line1\nline2"}, {"L", "x"}},
         true},
        {"multi-line single",
         "K='-----BEGIN\nX\n-----END'\n",
         {{"K", "-----BEGIN\nX\n-----END"}},
         true},
        {"URL with query", "K=https://h/p?a=1&b=2\n", {{"K", "https://h/p?a=1&b=2"}}, true},
        {"equals in value", "K=a=b\n", {{"K", "a=b"}}, true},
    });
}

TEST(EnvFile, Substitution) {
    run({
        {"bare and braced", "K=$HOME/x ${HOME}y\n", {}, false},  // unquoted blank then text
        {"bare and braced quoted",
         "K=\"$HOME/x ${HOME}y\"\n",
         {{"K", "/home/me/x /home/mey"}},
         true},
        {"unknown is empty", "K=a${NOPE}b$NOPE\n", {{"K", "ab"}}, true},
        {"environment before earlier lines",
         "A=file\nK=$A\n",
         {{"A", "file"}, {"K", "from-env"}},
         true},
        {"earlier line, first wins",
         "B=1\nB=2\nK=${B}$B\n",
         {{"B", "1"}, {"B", "2"}, {"K", "11"}},
         true},
        {"later line not seen", "K=$C\nC=1\n", {{"K", ""}, {"C", "1"}}, true},
        {"no substitution in single quotes", "K='$HOME'\n", {{"K", "$HOME"}}, true},
        {"lone dollar kept",
         "K=$\nL=a$-b\nM=\"$5\"\n",
         {{"K", "$"}, {"L", "a$-b"}, {"M", "$5"}},
         true},
        {"name ends at other chars", "K=$HOME.bak\n", {{"K", "/home/me.bak"}}, true},
        {"empty variable", "K=x${EMPTY}y\n", {{"K", "xy"}}, true},
    });
}

TEST(EnvFile, FirstRejectedLineStopsTheRest) {
    run({
        {"missing =", "K=1\nL=2\nnonsense\nM=3\n", {{"K", "1"}, {"L", "2"}}, false},
        {"blank inside unquoted", "K=1\nL=a b\nM=3\n", {{"K", "1"}}, false},
        {"bad key", "K=1\n9X=2\nM=3\n", {{"K", "1"}}, false},
        {"key with dash", "K-X=1\n", {}, false},
        {"export without assignment", "export K\nM=1\n", {}, false},
        {"unterminated double quote", "K=1\nL=\"abc\nM=3\n", {{"K", "1"}}, false},
        {"unterminated single quote", "K='abc\n", {}, false},
        {"text after closing quote", "K=\"a\" b\n", {}, false},
        {"unterminated brace", "K=${HOME\nM=1\n", {}, false},
        {"empty brace", "K=${}\n", {}, false},
        {"bad brace name", "K=${A-b}\n", {}, false},
        {"backslash at line end", "K=a\\\nM=1\n", {}, false},
        {"NUL byte", std::string("K=1\nL=a\0b\nM=2\n", 14), {{"K", "1"}}, false},
        {"NUL in quotes", std::string("L='\0'\n", 6), {}, false},
        {"assignment with no name", "=1\n", {}, false},
    });
}

TEST(EnvFile, BytesThatAreNotUtf8) {
    run({
        {"bad line in the middle", "K=1\nL=\xff\nM=3\n", {{"K", "1"}}, false},
        {"bad comment", "K=1\n# caf\xe9\nM=3\n", {{"K", "1"}}, false},
        {"bad line at start", "\xc0\xafK=1\n", {}, false},
        {"bad bytes starting a line", "K=1\n\xfe", {{"K", "1"}}, false},
        {"open quote reaching bad bytes", "K=\"a\nb\xff\"\n", {}, false},
    });
}

TEST(EnvFile, TruncatedInput) {
    // A read error: the last, possibly partial line is rejected.
    auto p = parse("K=1\nL=2", lookup, true);
    EXPECT_EQ(p.entries, (std::vector<Entry>{{"K", "1"}}));
    EXPECT_FALSE(p.complete);
    p = parse("K=1\n", lookup, true);
    EXPECT_EQ(p.entries, (std::vector<Entry>{{"K", "1"}}));
    EXPECT_FALSE(p.complete);
}

}  // namespace
