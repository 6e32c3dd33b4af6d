// Lists of controllers and clients, the targets file, and the names of each client's files; a run
// from a targets file against two test sshds.
#include "fleet/targets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fleet/targets_file.h"
#include "support/test_sshd.h"

namespace wlctrace {
namespace {

using Names = std::vector<std::string>;

TEST(Lists, SplitTrimAndKeepTheFirstOfEach) {
  const struct {
    const char* answer;
    Names controllers;
    Names clients;
  } cases[] = {
      // Without a comma, the answer as it stands: one client, however it is written.
      {"aabb.ccdd.eeff", {"aabb.ccdd.eeff"}, {"aabb.ccdd.eeff"}},
      {"not a mac", {"not a mac"}, {"not a mac"}},
      {"", {""}, {""}},
      // Blanks around a comma go, a blank inside an entry stays; empty entries go.
      {"10.0.0.5, 10.0.0.6", {"10.0.0.5", "10.0.0.6"}, {}},
      {" a b ,, c ,", {"a b", "c"}, {}},
      // Controllers are compared without case; clients by their digits.
      {"WLC1, wlc1, wlc2", {"WLC1", "wlc2"}, {}},
      {"fe80::1, [FE80::1], h, [h]", {"fe80::1", "h"}, {}},  // brackets are no part of the name
      {"aabb.ccdd.eeff, AA:BB:CC:DD:EE:FF, aa-bb-cc-dd-ee-ff, 001122334455",
       {},
       {"aabb.ccdd.eeff", "001122334455"}},
      {"aabb.ccdd.eeff, aabbccddeeff", {}, {"aabb.ccdd.eeff"}},  // one client after all
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    if (!c.controllers.empty()) {
      EXPECT_EQ(controllerList(c.answer), c.controllers);
    }
    if (!c.clients.empty()) {
      auto clients = clientList(c.answer);
      ASSERT_TRUE(clients.ok()) << clients.error().text;
      EXPECT_EQ(clients.value(), c.clients);
    }
  }
}

// Different controllers whose local files would share their names.
TEST(Lists, ControllersSharingFileNames) {
  const struct {
    Names controllers;
    std::optional<std::pair<std::string, std::string>> shared;
  } cases[] = {
      {{"a:b", "a/b"}, std::make_pair("a:b", "a/b")},
      {{"x", "A|B", "a*b"}, std::make_pair("A|B", "a*b")},  // Windows' names ignore case
      {{"10.0.0.5", "10.0.0.6", "fe80::1"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sharedFileNames(c.controllers), c.shared);
}

TEST(Lists, SeveralClientsMustEachBeAMac) {
  const struct {
    const char* answer;
    const char* wrong;  // the entry the failure names
  } cases[] = {
      {"aabb.ccdd.eeff, aabb.ccdd.eef", "aabb.ccdd.eef"},      // 11 digits
      {"aabb.ccdd.eeff, aabb.ccdd.eeff0", "aabb.ccdd.eeff0"},  // 13
      {"aabb.ccdd.eeff, aabb.ccdd.eefg", "aabb.ccdd.eefg"},    // not hex
      {"aabb.ccdd.eeff, aabb ccdd eeff", "aabb ccdd eeff"},    // blanks are no separator
      {"x, aabb.ccdd.eeff", "x"},
  };
  for (const auto& c : cases) {
    auto clients = clientList(c.answer);
    ASSERT_FALSE(clients.ok()) << c.answer;
    EXPECT_EQ(clients.error().text,
              "\"" + std::string(c.wrong) +
                  "\" is not a MAC address: with several clients, each needs 12 hex digits "
                  "(separated by ':', '-' or '.' or not at all)");
  }
  EXPECT_EQ(macDigits("1C2F.A261.D2D6"), "1c2fa261d2d6");
  EXPECT_EQ(macDigits("1c2f.a261.d2d"), std::nullopt);
}

TEST(Names, OneTraceOneFile) {
  const Names two_clients{"aaaa.bbbb.cccc", "11:22:33:44:55:66"};
  const auto names = [](const std::vector<ClientTrace>& traces) {
    Names n;
    for (const ClientTrace& t : traces) n.push_back(t.remote + " > " + t.local);
    return n;
  };
  // One controller, one client: the file as given, on both sides.
  EXPECT_EQ(names(clientTraces("trace.log", "10.0.0.5", false, {"m"})),
            Names{"trace.log > trace.log"});
  // Several clients: one file each on the controller; locally too.
  EXPECT_EQ(names(clientTraces("trace.log", "10.0.0.5", false, two_clients)),
            (Names{"trace-aaaabbbbcccc.log > trace-aaaabbbbcccc.log",
                   "trace-112233445566.log > trace-112233445566.log"}));
  // Several controllers: the controller in the local name.
  EXPECT_EQ(names(clientTraces("trace.log", "10.0.0.6", true, two_clients)),
            (Names{"trace-aaaabbbbcccc.log > trace-10.0.0.6-aaaabbbbcccc.log",
                   "trace-112233445566.log > trace-10.0.0.6-112233445566.log"}));
  EXPECT_EQ(names(clientTraces("trace.log", "wlc1", true, {"m"})),
            Names{"trace.log > trace-wlc1.log"});
  // The stem ends at the last dot of the last component, unless that dot starts it.
  const struct {
    const char* file;
    const char* local;
  } stems[] = {
      {"trace", "trace-w"},
      {"a.b.txt", "a.b-w.txt"},
      {".trace", ".trace-w"},
      {"logs.d/trace", "logs.d/trace-w"},
      {"logs.d\\trace", "logs.d\\trace-w"},
      {"dir/.hidden.txt", "dir/.hidden-w.txt"},
      {"trace.", "trace-w."},
  };
  for (const auto& s : stems) {
    EXPECT_EQ(clientTraces(s.file, "w", true, {"m"}).front().local, s.local) << s.file;
  }
  // What a Windows file name cannot hold becomes '-'; brackets go.
  EXPECT_EQ(controllerInName("[fe80::1%eth0]"), "fe80--1%eth0");
  EXPECT_EQ(controllerInName("a\\b/c:d*e?f\"g<h>i|j"), "a-b-c-d-e-f-g-h-i-j");
}

// A byte-order mark, CRLF, comments, commas and blanks; a controller on two lines (respelled)
// gathers its clients, each once.
TEST(TargetsFile, CommentsCommasBomAndCrlf) {
  const std::string file =
      "\xEF\xBB\xBF# the campus\r\n"
      "\r\n"
      "WLC1  aabb.ccdd.eeff, 11:22:33:44:55:66   # two clients\r\n"
      "10.0.0.6\t001122334455\r\n"
      "   # an indented comment\r\n"
      "[wlc1] AA-BB-CC-DD-EE-FF,,0000.1111.2222\r\n"
      "10.0.0.6 00:11:22:33:44:55";
  const auto targets = parseTargets(file, "targets.txt");
  ASSERT_TRUE(targets.ok()) << targets.error().text;
  ASSERT_EQ(targets.value().size(), 2u);
  EXPECT_EQ(targets.value()[0].controller, "WLC1");
  EXPECT_EQ(targets.value()[0].clients,
            (Names{"aabb.ccdd.eeff", "11:22:33:44:55:66", "0000.1111.2222"}));
  EXPECT_EQ(targets.value()[1].controller, "10.0.0.6");
  EXPECT_EQ(targets.value()[1].clients, Names{"001122334455"});
}

TEST(TargetsFile, BadFilesNameTheLineAndWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"wlc1 aabbccddeeff\n\nwlc2\n",
       "t.txt line 3: the controller \"wlc2\" has no client after it"},
      {"wlc1 aabbccddeeff\r\nwlc2 aabb # x\n",
       "t.txt line 2: \"aabb\" is not a MAC address: each client needs 12 hex digits (separated by "
       "':', '-' or '.' or not at all)"},
      {"# nothing\n\n   \n", "t.txt lists no controller"},
      {"", "t.txt lists no controller"},
      {"a:b aabbccddeeff\na/b 001122334455\n",
       "t.txt: the controllers \"a:b\" and \"a/b\" would write the same local files (a "
       "controller's "
       "name in them is \"a-b\")"},
  };
  for (const auto& [file, why] : cases) {
    const auto targets = parseTargets(file, "t.txt");
    ASSERT_FALSE(targets.ok()) << file;
    EXPECT_EQ(targets.error().text, why);
  }
}

// With a targets file the names never depend on how many controllers or clients it lists, nor on
// how the controller is spelled.
TEST(TargetsFile, NamesWhateverTheListHolds) {
  const auto one = targetTraces("trace.log", {"WLC-1", {"AA:BB:CC:DD:EE:FF"}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].mac, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(one[0].remote, "trace-aabbccddeeff.log");
  EXPECT_EQ(one[0].local, "trace-wlc-1-aabbccddeeff.log");
  EXPECT_EQ(targetTraces("trace.log", {"wlc-1", {"aabbccddeeff"}})[0].local,
            "trace-wlc-1-aabbccddeeff.log");
  EXPECT_EQ(targetTraces("dir/t", {"[fe80::1]", {"aabbccddeeff"}})[0].local,
            "dir/t-fe80--1-aabbccddeeff");
}

// A run from a targets file: each controller traces its own clients into the names above; a bad
// line ends the program before anything is dialled; --targets goes without --wlc and --mac.
TEST(TargetsRun, TwoControllersFromAFile) {
  testing::TestSshd a("127.0.0.57");
  testing::TestSshd b("127.0.0.58");
  const testing::ScratchDir cwd("wlctrace-targets");
  const std::string& d = cwd.path();
  testing::writeFile(d + "/kh",
                     testing::readFile(a.knownHosts()) + testing::readFile(b.knownHosts()));
  testing::writeFile(d + "/pw", std::string(testing::kPassword) + "\n");
  chmod((d + "/pw").c_str(), 0600);
  testing::writeFile(d + "/targets.txt",
                     "\xEF\xBB\xBF# lab\r\n127.0.0.57 aabb.ccdd.eeff, 11:22:33:44:55:66\r\n"
                     "127.0.0.58 aabb.ccdd.eeff\r\n");
  testing::writeFile(d + "/bad.txt", "127.0.0.57 aabb.ccdd.eeff\n127.0.0.58 aabb\n");
  const auto run = [&](const std::vector<std::string>& more) {
    std::vector<std::string> argv{WLCTRACE_BINARY,
                                  "--known-hosts",
                                  d + "/kh",
                                  "--user",
                                  testing::kUser,
                                  "--password-file",
                                  "pw",
                                  "--file",
                                  "t.txt",
                                  "--monitor-time",
                                  "-15",
                                  "--iterations",
                                  "1"};
    argv.insert(argv.end(), more.begin(), more.end());
    testing::writeFile(d + "/out", "");
    testing::writeFile(d + "/err", "");
    return testing::waitProgram(testing::startProgram(d, argv), 60);
  };
  EXPECT_EQ(run({"--targets", "targets.txt"}), 0) << testing::readFile(d + "/out");
  EXPECT_EQ(testing::readFile(d + "/t-127.0.0.57-aabbccddeeff.txt"),
            "trace of t-aabbccddeeff.txt\n");
  EXPECT_EQ(testing::readFile(d + "/t-127.0.0.57-112233445566.txt"),
            "trace of t-112233445566.txt\n");
  EXPECT_EQ(testing::readFile(d + "/t-127.0.0.58-aabbccddeeff.txt"),
            "trace of t-aabbccddeeff.txt\n");
  EXPECT_NE(testing::readFile(d + "/out").find("[127.0.0.58] Iteration 1 done."),
            std::string::npos);
  EXPECT_EQ(b.commands(),
            "debug wireless mac aabb.ccdd.eeff to-file flash:/t-aabbccddeeff.txt level debug "
            "monitor-time -15\nmore flash:/t-aabbccddeeff.txt\ndelete flash:/t-aabbccddeeff.txt\n");

  const std::string before = a.log();
  EXPECT_EQ(run({"--targets", "bad.txt"}), 2);
  EXPECT_EQ(testing::readFile(d + "/err"),
            "wlctrace: --targets bad.txt line 2: \"aabb\" is not a MAC address: each client needs "
            "12 hex digits (separated by ':', '-' or '.' or not at all)\n");
  EXPECT_EQ(run({"--targets", "missing.txt"}), 2);
  EXPECT_EQ(testing::readFile(d + "/err"),
            "wlctrace: --targets missing.txt: no such file or directory\n");
  EXPECT_EQ(run({"--targets", "targets.txt", "--mac", "aabb.ccdd.eeff"}), 2);
  const std::string err = testing::readFile(d + "/err");
  EXPECT_EQ(err.substr(0, err.find('\n') + 1),
            "wlctrace: --targets names the controllers and their clients: give it without --mac\n");
  EXPECT_EQ(a.log().size(), before.size()) << "nothing dialled";
}

// Names that go into controller commands: one with a line break, a control character (ESC, BEL,
// DEL), '|' or a ".." folder is refused before anything is dialled, as an option (exit 2) or a
// line of a targets file; typed at the question, it is asked again.
TEST(TargetsRun, NamesThatWouldChangeACommandAreRefused) {
  testing::TestSshd a("127.0.0.57");
  const testing::ScratchDir cwd("wlctrace-names");
  const std::string& d = cwd.path();
  testing::writeFile(d + "/kh", testing::readFile(a.knownHosts()));
  testing::writeFile(d + "/pw", std::string(testing::kPassword) + "\n");
  chmod((d + "/pw").c_str(), 0600);
  testing::writeFile(d + "/targets.txt", "127.0.0.57\x1b]0;owned\x07 aabbccddeeff\n");
  const std::vector<std::string> common{
      WLCTRACE_BINARY, "--known-hosts",   d + "/kh", "--user",
      testing::kUser,  "--password-file", "pw",      "--monitor-time",
      "-15",           "--iterations",    "1"};
  const struct {
    std::vector<std::string> options;
    const char* why;
  } cases[] = {
      {{"--wlc", "127.0.0.57", "--mac", "aabb.ccdd.eeff\nreload", "--file", "t.txt"},
       "--mac: it holds a line break"},
      {{"--wlc", "127.0.0.57", "--mac", "aa|include x", "--file", "t.txt"},
       "--mac: it holds '|', which the controller reads as an output filter"},
      {{"--wlc", "127.0.0.57", "--mac",
        "aa\x07"
        "bb",
        "--file", "t.txt"},
       "--mac: it holds a control character"},
      {{"--wlc", "127.0.0.57", "--mac", "aabb", "--file", "x.txt\nreload"},
       "--file: it holds a line break"},
      {{"--wlc", "127.0.0.57", "--mac", "aabb", "--file", "t\x7f.txt"},
       "--file: it holds a control character"},
      {{"--wlc", "127.0.0.57", "--mac", "aabb", "--file", "traces/../../x.txt"},
       "--file: a \"..\" folder in it would leave flash:/"},
      {{"--wlc", "127.0.0.57\x1b[2J", "--mac", "aabb", "--file", "t.txt"},
       "--wlc: it holds a control character"},
      {{"--targets", "targets.txt", "--file", "t.txt"},
       "--targets targets.txt line 1: the controller's name cannot be used: it holds a control "
       "character"},
  };
  // The stand-in's own readiness check is one connection, logged once it has gone.
  ASSERT_TRUE(a.logsSoon("Connection closed by 127.0.0.1"));
  const auto connections = [&] {
    const std::string log = a.log();
    size_t n = 0;
    for (size_t at = log.find("Connection from"); at != std::string::npos;
         at = log.find("Connection from", at + 1)) {
      ++n;
    }
    return n;
  };
  const size_t dialled = connections();
  for (const auto& c : cases) {
    std::vector<std::string> argv = common;
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    testing::writeFile(d + "/err", "");
    EXPECT_EQ(testing::waitProgram(testing::startProgram(d, argv), 30), 2) << c.why;
    EXPECT_EQ(testing::readFile(d + "/err"), std::string("wlctrace: ") + c.why + "\n");
  }
  EXPECT_EQ(connections(), dialled) << "nothing dialled: " << a.log();

  // Typed: the question again, and the answer after it taken.
  testing::writeFile(d + "/answers", "aa|bb\naabb.ccdd.eeff\n../t.txt\nt.txt\n");
  const std::string typed = testing::capture(
      "cd " + d + " && " + WLCTRACE_BINARY + " --known-hosts kh --wlc 127.0.0.57 --user " +
      testing::kUser + " --password-file pw --monitor-time -15 --iterations 1 < answers 2>&1");
  EXPECT_NE(typed.find("The MAC address cannot be used: it holds '|', which the controller reads "
                       "as an output filter\nEnter MAC address"),
            std::string::npos)
      << typed;
  EXPECT_NE(typed.find("The file name cannot be used: a \"..\" folder in it would leave "
                       "flash:/\nEnter file name"),
            std::string::npos)
      << typed;
  EXPECT_EQ(testing::readFile(d + "/t.txt"), "trace of t.txt\n");
}

}  // namespace
}  // namespace wlctrace
