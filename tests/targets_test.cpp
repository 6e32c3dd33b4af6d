// Lists of controllers and clients, and the names of each client's files.
#include "app/targets.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace wlctrace
