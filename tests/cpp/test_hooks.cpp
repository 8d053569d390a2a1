#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tolvane/common/errors.hpp"
#include "tolvane/hooks/files.hpp"
#include "tolvane/hooks/text.hpp"
#include "tolvane/hooks/transcript.hpp"

using namespace tolvane::hooks;

namespace {

// Stands in for the host's \w over the characters these tests use.
bool ascii_word(char32_t c) {
    return c == U'_' || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
           c == U'é';
}

std::string redact(const std::string& s) { return to_utf8(redact_secrets(from_utf8(s), ascii_word)); }
std::string cut(const std::string& s, int64_t limit) { return to_utf8(truncate_at_boundary(from_utf8(s), limit)); }

const std::string HEX32 = "0123456789abcdef0123456789abcdef";

struct RedactCase {
    std::string in, out;
};
class Redact : public ::testing::TestWithParam<RedactCase> {};
TEST_P(Redact, ReplacesEachSecretWhole) { EXPECT_EQ(redact(GetParam().in), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Hooks, Redact,
    ::testing::Values(RedactCase{HEX32, "<REDACTED>"}, RedactCase{HEX32.substr(1), HEX32.substr(1)},
                      RedactCase{"0123456789ABCDEF0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
                      RedactCase{"x" + HEX32, "x" + HEX32},      // no word boundary before it
                      RedactCase{HEX32 + "é", HEX32 + "é"},      // nor after it
                      RedactCase{"sha " + HEX32 + "01234567.", "sha <REDACTED>."},
                      RedactCase{"eyJ" + std::string(30, 'a'), "<REDACTED>"},
                      RedactCase{"eyJ" + std::string(29, 'a'), "eyJ" + std::string(29, 'a')},
                      RedactCase{"k=sk_live_abc def", "k=<REDACTED> def"}, RedactCase{"sk_test_ x", "sk_test_ x"},
                      RedactCase{"sb_secret_" + std::string(20, 'Z'), "<REDACTED>"},
                      RedactCase{"sb_secret_" + std::string(19, 'Z'), "sb_secret_" + std::string(19, 'Z')},
                      RedactCase{"mytoken=abc def", "my<REDACTED> def"}, RedactCase{"PASSWORD : x", "<REDACTED>"},
                      RedactCase{"Api-Key:\tv", "<REDACTED>"}, RedactCase{"apikey=v", "<REDACTED>"},
                      RedactCase{"api_key =", "api_key ="}, RedactCase{"\xe2\x84\xaa" "ey=v", "\xe2\x84\xaa" "ey=v"},
                      RedactCase{"api\xe2\x84\xaa" "ey=v", "<REDACTED>"},  // the Kelvin sign folds to k
                      RedactCase{"<REDACTED>", "<REDACTED>"},
                      // the shapes beyond the first five
                      RedactCase{"{\"client_secret\": \"cs 1\", \"x\": 1}", "{\"client_<REDACTED>, \"x\": 1}"},
                      RedactCase{"'token' = abc,", "'<REDACTED>"},
                      RedactCase{"Authorization: Bearer abcdefghijklmnop== x", "Authorization: <REDACTED> x"},
                      RedactCase{"Bearer abcdefghijklmno", "Bearer abcdefghijklmno"},
                      RedactCase{"xBearer abcdefghijklmnopq", "xBearer abcdefghijklmnopq"},
                      RedactCase{"sk-proj-abcdefghij0123456789", "<REDACTED>"},
                      RedactCase{"sk-learn-compatible-transformers", "sk-learn-compatible-transformers"},
                      RedactCase{"ghp_" + std::string(20, 'a') + "!", "<REDACTED>!"},
                      RedactCase{"github_pat_" + std::string(22, '_'), "<REDACTED>"},
                      RedactCase{"AKIAIOSFODNN7EXAMPLE.", "<REDACTED>."},
                      RedactCase{"AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
                      RedactCase{"xoxb-1234-abcdef", "<REDACTED>"}, RedactCase{"xoxz-1234-abcdef", "xoxz-1234-abcdef"},
                      RedactCase{"a -----BEGIN PRIVATE KEY-----\nMII\n-----END PRIVATE KEY----- b", "a <REDACTED> b"},
                      RedactCase{"-----BEGIN EC PRIVATE KEY-----\nMII cut", "<REDACTED>"},
                      RedactCase{"-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
                      RedactCase{"postgresql://ana:s3cr:et@db/x", "postgresql://<REDACTED>@db/x"},
                      RedactCase{"https://host:443/a@b", "https://host:443/a@b"},
                      // further labels, quoted or not, blanks around the separator
                      RedactCase{"SECRET_KEY = 'a b' # x", "<REDACTED> # x"},
                      RedactCase{"\"private-key\" :\"k\"", "\"<REDACTED>"},
                      RedactCase{"AccountKey=abc==;EndpointSuffix", "<REDACTED>"},
                      RedactCase{"passwd:\tx y", "<REDACTED> y"}, RedactCase{"secret_keys=x", "secret_keys=x"},
                      RedactCase{"Authorization: Basic dXNlcjpw", "<REDACTED>"},
                      RedactCase{"Authorization: Basic dXNlcjp", "Authorization: Basic dXNlcjp"},
                      RedactCase{"a basic understanding", "a basic understanding"},
                      RedactCase{"{\"auth\": \"dXNlcjpw==\"}", "{<REDACTED>}"},
                      RedactCase{"\"auth\": \"dXNl\"", "\"auth\": \"dXNl\""},
                      RedactCase{"hooks.slack.com/services/T0/B0/" + std::string(14, 'x'),
                                 "hooks.slack.com/services/<REDACTED>"},
                      RedactCase{"AIza" + std::string(35, 'x') + "yz", "<REDACTED>yz"},
                      RedactCase{"AIza" + std::string(34, 'x'), "AIza" + std::string(34, 'x')},
                      RedactCase{"SG." + std::string(22, 'a') + "." + std::string(43, 'Q'), "<REDACTED>"},
                      RedactCase{"SG." + std::string(23, 'a') + "." + std::string(43, 'Q'),
                                 "SG." + std::string(23, 'a') + "." + std::string(43, 'Q')},
                      RedactCase{"id 123456789:AA" + std::string(30, 'z'), "id <REDACTED>"},
                      RedactCase{"12345678901:AA" + std::string(30, 'z'), "12345678901:AA" + std::string(30, 'z')},
                      RedactCase{"dop_v1_" + std::string(64, 'e'), "<REDACTED>"},
                      RedactCase{"dop_v1_" + std::string(63, 'e'), "dop_v1_" + std::string(63, 'e')},
                      RedactCase{"xhf_" + std::string(30, 'a'), "xhf_" + std::string(30, 'a')}));

// The rules beyond the fixed shapes, each next to the text it must leave alone.
const std::string MIXED16 = "Ab3dEf9hIjKlMn0p";
INSTANTIATE_TEST_SUITE_P(
    Rules, Redact,
    ::testing::Values(
        RedactCase{"DB_PASS=" + MIXED16 + " x", "DB_<REDACTED> x"},
        RedactCase{"DB_PASS=" + MIXED16.substr(2) + " x", "DB_<REDACTED> x"},  // a password of any length
        RedactCase{"DB_PASS=changeme x", "DB_PASS=changeme x"}, RedactCase{"DB_PASS=${DB_PASS}", "DB_PASS=${DB_PASS}"},
        RedactCase{"bypass=" + MIXED16, "bypass=" + MIXED16}, RedactCase{"dbPass: 'x9'", "db<REDACTED>"},
        RedactCase{"Pwd=s3cr3t!;", "<REDACTED>;"}, RedactCase{"PWD=/home/ana", "PWD=/home/ana"},
        RedactCase{"primaryKey: UserAccountId2024Index", "primaryKey: UserAccountId2024Index"},
        RedactCase{"publicKey: " + MIXED16 + "qrst", "publicKey: " + MIXED16 + "qrst"},
        RedactCase{"key: node-cache-Linux-x64-npm-" + MIXED16, "key: node-cache-Linux-x64-npm-" + MIXED16},
        RedactCase{"Key=uploads/2024/Q3Report" + MIXED16 + ".pdf", "Key=uploads/2024/Q3Report" + MIXED16 + ".pdf"},
        RedactCase{"pi_" + MIXED16 + "qrstuv", "pi_" + MIXED16 + "qrstuv"},
        RedactCase{"redis-cli -h r -a S3cretPw ping", "<REDACTED> ping"},
        RedactCase{"smbclient //h/s -U 'ana%pw9' -c ls", "<REDACTED>' -c ls"},
        RedactCase{"openssl rsa -passin pass:pw9 -in k", "<REDACTED> -in k"},
        RedactCase{"db:5432:shop:app:pw9\nnext", "<REDACTED>\nnext"},
        RedactCase{"password Hunter22 here", "<REDACTED> here"}, RedactCase{"password reset", "password reset"},
        RedactCase{"htpasswd -b f ana pw9 x", "<REDACTED> x"}, RedactCase{"htpasswd -b f -c ana pw9", "htpasswd -b f -c ana pw9"},
        RedactCase{"rabbitmqctl add_user app $PW", "rabbitmqctl add_user app $PW"},
        RedactCase{"_ab8Q~" + std::string(34, 'x'), "<REDACTED>"},
        RedactCase{"X_AUTH => \"" + MIXED16 + "\"", "X_<REDACTED>\""},
        RedactCase{"sig " + MIXED16, "<REDACTED>"}, RedactCase{"sig\n" + MIXED16, "sig\n" + MIXED16},
        RedactCase{"key: src/auth/v2/login_2.py", "key: src/auth/v2/login_2.py"},  // joined lower-case words
        RedactCase{"key 550e8400-e29b-41d4-a716-446655440000", "key 550e8400-e29b-41d4-a716-446655440000"},
        RedactCase{"monkey_patch=" + std::string(20, 'a'), "monkey_patch=" + std::string(20, 'a')},
        RedactCase{"acme_live_" + MIXED16 + "qrst", "<REDACTED>"},
        RedactCase{"acme_live_" + MIXED16 + "qrs", "acme_live_" + MIXED16 + "qrs"},
        RedactCase{"snake_case_function_name_with_words", "snake_case_function_name_with_words"},
        RedactCase{"9acme_" + MIXED16 + "qrst", "9acme_" + MIXED16 + "qrst"},  // no boundary before the prefix
        RedactCase{"ab_cd_ef_gh_" + MIXED16 + "qrst", "ab_cd_ef_gh_" + MIXED16 + "qrst"},  // four parts
        RedactCase{"mysql -u root -pS3cret db", "<REDACTED> db"}, RedactCase{"mysql -u root -p db", "mysql -u root -p db"},
        RedactCase{"mysql -u r\n -pS3cret", "mysql -u r\n -pS3cret"}, RedactCase{"mysqlx -pS3", "mysqlx -pS3"},
        RedactCase{"sshpass -p  pw ssh h", "<REDACTED> ssh h"}, RedactCase{"curl -u 'ana:pw' x", "<REDACTED>' x"},
        RedactCase{"docker run -u 1000:1000", "docker run -u 1000:1000"},
        RedactCase{"--password Hunter2 x", "<REDACTED> x"}, RedactCase{"--password flag", "--password flag"},
        RedactCase{"--password -x", "--password -x"},
        RedactCase{"SK" + HEX32 + " x", "<REDACTED> x"}, RedactCase{"SK" + HEX32 + "0", "SK" + HEX32 + "0"},
        RedactCase{"$2b$12$" + std::string(53, 'Q') + "!", "<REDACTED>!"},
        RedactCase{"$2b$12$" + std::string(52, 'Q'), "$2b$12$" + std::string(52, 'Q')},
        RedactCase{"$6$rounds=5000$salt$" + std::string(86, 'x'), "<REDACTED>"},
        RedactCase{"{SHA}" + std::string(27, 'Q') + "=", "<REDACTED>"},
        RedactCase{"-----BEGIN PGP PRIVATE KEY BLOCK-----\nx\n-----END PGP PRIVATE KEY BLOCK----- b", "<REDACTED> b"},
        RedactCase{"-----BEGIN PGP PUBLIC KEY BLOCK-----", "-----BEGIN PGP PUBLIC KEY BLOCK-----"},
        RedactCase{"M" + std::string(24, 'T') + ".abcdef." + std::string(27, 'z'), "<REDACTED>"},
        RedactCase{"privateKey := \"k\" x", "<REDACTED> x"},
        RedactCase{"token := \"k 1\" x", "<REDACTED><REDACTED> x"}, RedactCase{"API-KEY :=k", "<REDACTED>"},
        RedactCase{"x := 5", "x := 5"}, RedactCase{"tokens := 5", "tokens := 5"}));

// Many starts inside one long run, which a scan that measured the run again from
// each of them would cross once per start.
TEST(Hooks, RedactionOfRepeatedStartsIsWhole) {
    std::string keys, labels;
    for (int i = 0; i < 20000; ++i) keys += "key=";
    for (int i = 0; i < 20000; ++i) labels += "sig ab_";
    // From each "key=" but the last two the value holds two words joined by marks, which no key is.
    EXPECT_EQ(redact(keys + MIXED16), keys.substr(8) + "<REDACTED>");
    EXPECT_EQ(redact(labels), labels);
    std::string names, lines;
    for (int i = 0; i < 20000; ++i) names += "pass=a.b;";
    EXPECT_EQ(redact(names + " x"), names + " x");  // one value, a name in code
    for (int i = 0; i < 20000; ++i) lines += "db:5432:shop:app:\n";
    EXPECT_EQ(redact(lines), lines);
    std::string commands;
    for (int i = 0; i < 20000; ++i) commands += "mysql curl sshpass redis-cli docker login smbclient openssl ";
    EXPECT_EQ(redact(commands + "x-pX"), commands + "x-pX");  // no blank before the option
}

TEST(Hooks, RedactionStoppedEarlyIsThePrefixOfTheWhole) {
    const Text text = from_utf8("ask token=" + std::string(5000, 'v') + " then " + HEX32 + " and more words");
    const Text whole = redact_secrets(text, ascii_word);
    for (size_t n : {0, 3, 4, 12, 16, 40, 1000}) {
        Text part = redact_secrets(text, ascii_word, n);
        ASSERT_GE(part.size(), std::min(n, whole.size()));
        EXPECT_EQ(part.substr(0, n), whole.substr(0, n)) << n;
    }
}

TEST(Hooks, TranscriptDistillerTakesTheLastReplyFromTheEnd) {
    TranscriptDistiller d;
    d.feed(TurnKind::Person, U"question");
    d.feed(TurnKind::Assistant, U"early");
    EXPECT_TRUE(d.has_task());
    EXPECT_FALSE(d.feed_from_end(TurnKind::Assistant, U"<thinking>"));
    EXPECT_FALSE(d.feed_from_end(TurnKind::Person, U"later question"));
    EXPECT_TRUE(d.feed_from_end(TurnKind::Assistant, U" final "));
    EXPECT_EQ(d.task(), U"question");
    EXPECT_EQ(d.outcome(), U"final");
}

struct CutCase {
    std::string in;
    int64_t limit;
    std::string out;
};
class Truncate : public ::testing::TestWithParam<CutCase> {};
TEST_P(Truncate, CutsAtTheBreakTheHostWould) { EXPECT_EQ(cut(GetParam().in, GetParam().limit), GetParam().out); }
INSTANTIATE_TEST_SUITE_P(
    Hooks, Truncate,
    ::testing::Values(CutCase{"  abc  ", 3, "abc"}, CutCase{"abcd", 3, "abc\xe2\x80\xa6"},
                      CutCase{"one. two three", 10, "one. two\xe2\x80\xa6"},       // break under the floor
                      CutCase{"aaaaaa. bbbbbb", 10, "aaaaaa."},                   // sentence road, no ellipsis
                      CutCase{"aaaaaaa\nbbbbbbbb", 10, "aaaaaaa"},
                      CutCase{"abcdefghijkl", 10, "abcdefghij\xe2\x80\xa6"},
                      CutCase{"abcdef", 0, "\xe2\x80\xa6"}, CutCase{"ab cd", -2, ""}));

TEST(Hooks, SanitizeKeepsWordsBlanksLatin1AndHyphens) {
    EXPECT_EQ(to_utf8(sanitize(from_utf8("fail?!"), ascii_word)), "fail ");
    EXPECT_EQ(to_utf8(sanitize(from_utf8("a, b"), ascii_word)), "a  b");
    EXPECT_EQ(to_utf8(sanitize(from_utf8("caf\xc3\xa9-au-lait \xc3\x97"), ascii_word)), "caf\xc3\xa9-au-lait \xc3\x97");
}

TEST(Hooks, UserQueryAndCommandMarkup) {
    auto q = [](const std::string& s) { return to_utf8(extract_user_query(from_utf8(s))); };
    EXPECT_EQ(q("x <user_query>\n first \n</user_query> <user_query>second</user_query>"), "first");
    EXPECT_EQ(q("words <user_query> </user_query>"), "");
    EXPECT_EQ(q("  <system-reminder>x"), "");
    EXPECT_EQ(q("ask <system-reminder>x "), "ask <system-reminder>x");
    EXPECT_EQ(q("<user_query>open only"), "<user_query>open only");

    auto c = [](const std::string& s) {
        auto n = find_command_name(from_utf8(s));
        return n ? to_utf8(*n) : std::string("<none>");
    };
    EXPECT_EQ(c("<command-name> /review \n</command-name>"), "/review");
    EXPECT_EQ(c("<command-name></command-name><command-name>b</command-name>"), "b");
    EXPECT_EQ(c("<command-name>a<b></command-name>"), "<none>");
    EXPECT_EQ(c("<command-name>   </command-name>"), " ");
}

TEST(Hooks, SlugPathsAndEncoding) {
    EXPECT_EQ(project_slug("my project.beta"), "my-project-beta");
    EXPECT_EQ(project_slug("--\xd0\xbf\xd1\x80--"), "");
    EXPECT_EQ(normalize_path("a//b/./c/"), "a/b/c");
    EXPECT_EQ(normalize_path("//home"), "//home");
    EXPECT_EQ(normalize_path("///a"), "/a");
    EXPECT_EQ(normalize_path(""), ".");
    EXPECT_EQ(path_name("/x/My Project.Beta/"), "My Project.Beta");
    EXPECT_EQ(path_name("/"), "");
    EXPECT_EQ(path_name("a/.."), "..");
    EXPECT_EQ(path_parent("memoria.json"), ".");
    EXPECT_EQ(path_parent("/a/b/"), "/a");
    EXPECT_EQ(percent_encode("/home/ana/my proj~\xc3\xa9"), "%2Fhome%2Fana%2Fmy%20proj~%C3%A9");
    for (std::string bad : std::vector<std::string>{"../x", "a/b", "/abs", "a\\b", std::string("a\0b", 3), ".."}) {
        EXPECT_FALSE(session_id_is_safe(bad)) << bad;
    }
    EXPECT_TRUE(session_id_is_safe("0f3c-11aa"));
}

TEST(Hooks, Utf8CheckIsTheHostsStrictOne) {
    EXPECT_TRUE(valid_utf8("a\xc3\xa9\xf0\x9f\x98\x80"));
    for (std::string bad : std::vector<std::string>{"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"}) {
        EXPECT_FALSE(valid_utf8(bad));
    }
}

class LineReader : public ::testing::Test {
protected:
    std::string path = ::testing::TempDir() + "hooks_lines_" + std::to_string(::getpid());
    void write(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    std::vector<std::string> read(bool all) {
        std::vector<std::string> out;
        for_each_line(path, all, [&](std::string_view l) { out.emplace_back(l); });
        return out;
    }
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(LineReader, UniversalNewlinesAndUndecodableLinesSkipped) {
    write("a\r\nb\rc\n\xff\xfe\nd\xe2\x80\xa8" "e\x1c" "f");
    EXPECT_EQ(read(false), (std::vector<std::string>{"a", "b", "c", "d\xe2\x80\xa8" "e\x1c" "f"}));
    EXPECT_EQ(read(true), (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST_F(LineReader, MissingFileIsAnOsError) {
    try {
        read(false);
        FAIL();
    } catch (const tolvane::OSError& e) {
        EXPECT_EQ(e.errno_value, ENOENT);
        EXPECT_EQ(e.filename, path);
    }
}

TEST_F(LineReader, LinesPastTheCapAreSkippedBothWays) {
    write("ab\nccccc\r\nd\n\nef");
    LineFile file(path, 4);
    std::string line;
    ASSERT_TRUE(file.next(line));
    EXPECT_EQ(line, "ab");
    std::vector<std::string> back;
    while (file.previous(line)) back.push_back(line);
    EXPECT_EQ(back, (std::vector<std::string>{"ef", "d"}));
    LineFile all(path, 4);
    std::vector<std::string> forward;
    while (all.next(line)) forward.push_back(line);
    EXPECT_EQ(forward, (std::vector<std::string>{"ab", "d", "ef"}));
    EXPECT_FALSE(all.previous(line));  // the forward read reached the end
}

TEST_F(LineReader, EachDirectionStopsAtItsBudget) {
    // 200 lines of 1,000 bytes; each direction may look at 64 KiB.
    std::string data;
    for (int i = 0; i < 200; ++i) {
        std::string l = std::to_string(i);
        data += l + std::string(999 - l.size(), '.') + "\n";
    }
    write(data);
    LineFile file(path, 2000, 65536);
    std::string line;
    std::vector<int> seen;
    while (file.next(line)) seen.push_back(std::stoi(line));
    while (file.previous(line)) seen.push_back(std::stoi(line));
    std::vector<int> want;
    for (int i = 0; i < 65; ++i) want.push_back(i);    // whole lines of the first 64 KiB
    for (int i = 199; i > 134; --i) want.push_back(i);  // and of the last; line 134 is cut
    EXPECT_EQ(seen, want);
}

TEST_F(LineReader, OnlyRegularFilesOpen) {
    for (const char* device : {"/dev/zero", "/dev/null"}) {
        try {
            LineFile file(device);
            FAIL() << device;
        } catch (const tolvane::OSError& e) {
            EXPECT_EQ(e.errno_value, 0);
            EXPECT_STREQ(e.what(), "not a regular file");
        }
    }
    try {
        LineFile file("/");
        FAIL();
    } catch (const tolvane::OSError& e) {
        EXPECT_EQ(e.errno_value, EISDIR);
    }
}

TEST(Hooks, TranscriptDistillerSkipsCommandBodiesAndMarkup) {
    TranscriptDistiller d;
    d.feed(TurnKind::Person, U"<command-name>/plan</command-name>");
    d.feed(TurnKind::Person, U"<system-reminder>x");
    d.feed(TurnKind::Person, U"expanded command body");
    d.feed(TurnKind::Assistant, U"<thinking>");
    d.feed(TurnKind::Person, U" the question ");
    d.feed(TurnKind::Assistant, U"first");
    d.feed(TurnKind::Assistant, U"last ");
    d.feed(TurnKind::Person, U"later question");
    EXPECT_EQ(d.task(), U"the question");
    EXPECT_EQ(d.outcome(), U"last");

    TranscriptDistiller only_command;
    only_command.feed(TurnKind::Person, U"<command-name> /a </command-name>");
    only_command.feed(TurnKind::Person, U"<command-name>/b</command-name>");
    EXPECT_EQ(only_command.task(), U"/a");

    TranscriptDistiller blank_first;
    blank_first.feed(TurnKind::Person, U"   ");
    blank_first.feed(TurnKind::Person, U"real");
    EXPECT_EQ(blank_first.task(), U"");

    // A built-in command's output stands where a custom command's body would:
    // the question after it is the task.
    TranscriptDistiller cleared;
    cleared.feed(TurnKind::Person, U"<command-name>/clear</command-name>\n<command-message>clear</command-message>");
    cleared.feed(TurnKind::Person, U"<local-command-stdout></local-command-stdout>");
    cleared.feed(TurnKind::Person, U"the question");
    EXPECT_EQ(cleared.task(), U"the question");
}

TEST(Hooks, HistoryDistillerPrefersThePayloadsReply) {
    HistoryDistiller h(U" given ");
    h.feed(TurnKind::Person, U"<rules>x");
    h.feed(TurnKind::Person, U"<user_query> q </user_query>");
    h.feed(TurnKind::Person, U"second");
    h.feed(TurnKind::Assistant, U"from history");
    EXPECT_EQ(h.task(), U"q");
    EXPECT_EQ(h.outcome(), U"given");
    HistoryDistiller none(U"");
    none.feed(TurnKind::Assistant, U"a");
    none.feed(TurnKind::Assistant, U"<x>");
    none.feed(TurnKind::Assistant, U"  ");
    EXPECT_EQ(none.outcome(), U"  ");
}

}  // namespace
