// Trust decided as OpenSSH's client decides it: each list is put to `ssh` and to the program
// against the same test sshd, and the program must go on to authenticate exactly when `ssh` does.
// Then the host field's matching on its own, and --add-host-key's rewriting of the list.
#include "controller/known_hosts.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "app/add_host_key.h"
#include "controller/connection.h"
#include "support/test_sshd.h"

namespace wlctrace::controller {
namespace {

using testing::TestSshd;

// LOCALHOST must reach the test sshd, so it listens where localhost resolves.
constexpr const char* kAddr = "127.0.0.1";

bool localhostHasIpv6() {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  addrinfo* res = nullptr;
  const bool found = getaddrinfo("localhost", nullptr, &hints, &res) == 0;
  if (res != nullptr) freeaddrinfo(res);
  return found;
}

std::unique_ptr<TestSshd> startSshd(const std::vector<std::string>& types) {
  std::vector<std::string> extra;
  if (localhostHasIpv6()) extra.push_back("ListenAddress [::1]:22");
  return std::make_unique<TestSshd>(kAddr, extra, types);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// ---- OpenSSH as the oracle ---------------------------------------------------------------------

// A key's blob, and back.
std::string fromBase64(const std::string& text) {
  std::string blob(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(blob.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  const size_t padding = text.size() - 1 - text.find_last_not_of('=');  // counted in n
  blob.resize(static_cast<size_t>(n) - padding);
  return blob;
}

std::string toBase64(const std::string& blob) {
  std::string text(4 * ((blob.size() + 2) / 3) + 1, '\0');
  text.resize(static_cast<size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(text.data()),
      reinterpret_cast<const unsigned char*>(blob.data()), static_cast<int>(blob.size()))));
  return text;
}

// The fields of an RSA key blob: type, e, n (each without its length).
std::vector<std::string> blobFields(const std::string& blob) {
  std::vector<std::string> fields;
  for (size_t at = 0; at + 4 <= blob.size();) {
    const auto byte = [&](size_t i) {
      return static_cast<uint32_t>(static_cast<uint8_t>(blob[i]));
    };
    const uint32_t len = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    fields.push_back(blob.substr(at + 4, len));
    at += 4 + len;
  }
  return fields;
}

std::string blobOf(const std::vector<std::string>& fields) {
  std::string blob;
  for (const std::string& f : fields) {
    const auto len = static_cast<uint32_t>(f.size());
    blob += {static_cast<char>(len >> 24), static_cast<char>(len >> 16),
             static_cast<char>(len >> 8), static_cast<char>(len)};
    blob += f;
  }
  return blob;
}

// "ssh-rsa <base64>" respelled: "zero" gives the exponent a leading zero byte (the same key to
// OpenSSH), "negative" drops the modulus's leading zero byte (a negative number: OpenSSH refuses
// the key), "trailing" appends bytes after the key (refused too).
std::string respelledRsa(const std::string& key, const std::string& how) {
  const size_t space = key.find(' ');
  std::vector<std::string> fields = blobFields(fromBase64(key.substr(space + 1)));
  std::string blob;
  if (how == "zero") {
    fields[1].insert(0, 1, '\0');
    blob = blobOf(fields);
  } else if (how == "negative") {
    fields[2].erase(0, 1);
    blob = blobOf(fields);
  } else {
    blob = blobOf(fields) + std::string(4, '\0');
  }
  return key.substr(0, space + 1) + toBase64(blob);
}

struct OracleRow {
  const char* name;
  std::vector<std::string> types;  // the only host keys the sshd offers
  // The list: @K@ is the sshd's key of the first type ("type base64"), @K2@ of the second, @F@ and
  // @F2@ keys of those types that the sshd does not have, @F:<type>@ one of any type; @Kcr@ is @K@
  // with a CR in the middle of its base64; @Kzero@, @Knegative@, @Ktrailing@ an RSA @K@ respelled.
  std::string list;
  bool openssh_trusts;               // what OpenSSH does with it, as the row states it
  const char* dial = kAddr;          // the name both clients dial
  const char* prepare = "";          // shell command on the list $KH, run after it is written
  const char* program_refusal = "";  // a text the program's refusal holds
};

class Oracle : public ::testing::TestWithParam<OracleRow> {};

TEST_P(Oracle, TheProgramTrustsExactlyWhatOpenSshTrusts) {
  const OracleRow& row = GetParam();
  const auto sshd = startSshd(row.types);
  const std::string key = sshd->publicKey(row.types[0]);
  std::string list = replaced(row.list, "@K@", key);
  list = replaced(list, "@Kcr@", key.substr(0, key.size() / 2) + "\r" + key.substr(key.size() / 2));
  for (const char* how : {"zero", "negative", "trailing"}) {
    const std::string placeholder = std::string("@K") + how + "@";
    if (list.find(placeholder) != std::string::npos) {
      list = replaced(list, placeholder, respelledRsa(key, how));
    }
  }
  if (row.types.size() > 1) {
    list = replaced(list, "@K2@", sshd->publicKey(row.types[1]));
    list = replaced(list, "@F2@", sshd->foreignKey(row.types[1]));
  }
  list = replaced(list, "@F@", sshd->foreignKey(row.types[0]));
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    list = replaced(list, std::string("@F:") + type + "@", sshd->foreignKey(type));
  }
  const std::string kh = sshd->dir() + "/known_hosts";
  testing::writeFile(kh, list);
  if (*row.prepare != '\0') {
    ASSERT_EQ(testing::run("KH=" + kh + "; " + row.prepare), 0);
  }

  // The program first: sshd's log then shows whether it asked to authenticate.
  auto c = connectToWLC(testing::loop(), row.dial, testing::kUser, testing::kPassword,
                        ConnectOptions{kh, {}});
  const bool program_trusts = c.ok();
  if (!c.ok()) {
    EXPECT_EQ(c.error().text.rfind("ssh: handshake failed: knownhosts: ", 0), 0u) << c.error().text;
    EXPECT_NE(c.error().text.find(row.program_refusal), std::string::npos) << c.error().text;
    EXPECT_EQ(sshd->log().find("userauth-request"), std::string::npos)
        << "the program went on to authenticate";
  }
  c = Error{""};

  const std::string ssh = testing::capture(
      "ssh -F none -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" + kh +
      " -o GlobalKnownHostsFile=/dev/null -o CheckHostIP=no -o UpdateHostKeys=no"
      " -o ConnectTimeout=10 -o PubkeyAuthentication=no -l " +
      testing::kUser + " " + row.dial + " true 2>&1 </dev/null");
  const bool ssh_authenticated = ssh.find("Permission denied") != std::string::npos;
  const bool ssh_refused = ssh.find("Host key verification failed.") != std::string::npos;
  ASSERT_NE(ssh_authenticated, ssh_refused) << "no verdict from ssh: " << ssh;
  ASSERT_EQ(ssh_authenticated, row.openssh_trusts) << "OpenSSH's verdict is not the row's: " << ssh;
  EXPECT_EQ(program_trusts, ssh_authenticated) << list;
}

const char* kRevoked = "key is revoked: 127.0.0.1 offered ssh-ed25519 key SHA256:";

INSTANTIATE_TEST_SUITE_P(
    Lists, Oracle,
    ::testing::Values(
        OracleRow{"Plain", {"ed25519"}, "127.0.0.1 @K@\n", true},
        OracleRow{"RevokedForEveryHost",
                  {"ed25519"},
                  "@revoked * @K@\n127.0.0.1 @K@\n",
                  false,
                  kAddr,
                  "",
                  kRevoked},
        OracleRow{"RevokedForTheHost",
                  {"ed25519"},
                  "127.0.0.1 @K@\n@revoked 127.0.0.1 @K@\n",
                  false,
                  kAddr,
                  "",
                  kRevoked},
        OracleRow{"NegatedHostFirst", {"ed25519"}, "!127.0.0.1,* @K@\n", false},
        OracleRow{"NegatedHostLast", {"ed25519"}, "*,!127.0.0.1 @K@\n", false},
        OracleRow{"Tabs", {"ed25519"}, "127.0.0.1 @K@\n", true, kAddr, "sed -i 's/ /\\t\\t/g' $KH"},
        OracleRow{"CapitalsTyped", {"ed25519"}, "localhost @K@\n", true, "LOCALHOST"},
        OracleRow{"CapitalsListed", {"ed25519"}, "LocalHost @K@\n", true, "localhost"},
        OracleRow{"Hashed",
                  {"ed25519"},
                  "127.0.0.1 @K@\n",
                  true,
                  kAddr,
                  "ssh-keygen -q -H -f $KH >/dev/null 2>&1"},
        OracleRow{"QuestionMark", {"ed25519"}, "127.0.0.? @K@\n", true},
        OracleRow{"Star", {"ed25519"}, "127.*.1 @K@\n", true},
        OracleRow{"BracketedPort22", {"ed25519"}, "[127.0.0.1]:22 @K@\n", false},
        OracleRow{"BracketedPort2222", {"ed25519"}, "[127.0.0.1]:2222 @K@\n", false},
        OracleRow{"NegatedOtherHost", {"ed25519"}, "10.1.2.3,127.0.0.1,!10.9.9.9 @K@\n", true},
        OracleRow{"TwoKeyTypes", {"ecdsa", "ed25519"}, "127.0.0.1 @K2@\n127.0.0.1 @K@\n", true},
        OracleRow{"ListedForAnotherHostOnly", {"ed25519"}, "10.9.9.9 @K@\n", false},
        OracleRow{
            "AnotherKeyRevoked", {"ed25519"}, "@revoked 127.0.0.1 @F@\n127.0.0.1 @K@\n", true},
        OracleRow{"CertAuthorityLineAlone", {"ed25519"}, "@cert-authority 127.0.0.1 @K@\n", false},
        OracleRow{"UnknownMarker", {"ed25519"}, "@trusted 127.0.0.1 @K@\n", false},
        OracleRow{"KeyUnderAnotherTypeName",
                  {"ed25519"},
                  "127.0.0.1 @K@\n",
                  false,
                  kAddr,
                  "sed -i 's/ssh-ed25519/ssh-rsa/' $KH"},
        OracleRow{
            "CommentsAndBlankLines", {"ed25519"}, "# a comment\n\n  \t\n  127.0.0.1 @K@\n", true},
        OracleRow{"CrlfLineEnds", {"ed25519"}, "127.0.0.1 @K@\r\n", true},
        // A byte-order mark OpenSSH takes as part of the first line: here that is a comment.
        OracleRow{"ByteOrderMark", {"ed25519"}, "\xef\xbb\xbf# list\n127.0.0.1 @K@\n", true},
        // The key checked is the one OpenSSH negotiates: with an Ed25519 key listed, OpenSSH's
        // own order (Ed25519 first); otherwise the listed types first.
        OracleRow{"Ed25519ChangedEcdsaRight",
                  {"ed25519", "ecdsa"},
                  "127.0.0.1 @F@\n127.0.0.1 @K2@\n",
                  false,
                  kAddr,
                  "",
                  "key mismatch"},
        OracleRow{"Ed25519RightEcdsaChanged",
                  {"ed25519", "ecdsa"},
                  "127.0.0.1 @K@\n127.0.0.1 @F2@\n",
                  true},
        OracleRow{"Ed25519ListedRsaRightServerWithoutEd25519",
                  {"rsa", "ecdsa"},
                  "127.0.0.1 @F:ed25519@\n127.0.0.1 @K@\n",
                  false},
        OracleRow{"RsaListedServerWithEcdsaToo", {"rsa", "ecdsa"}, "127.0.0.1 @K@\n", true},
        // A type counts as listed by its first key, unless that key is revoked.
        OracleRow{"ListedEd25519KeyRevoked",
                  {"ed25519", "rsa"},
                  "127.0.0.1 @K@\n127.0.0.1 @K2@\n@revoked * @K@\n",
                  true},
        // The list read as OpenSSH reads it.
        OracleRow{"RsaSha2TypeName",
                  {"rsa"},
                  "127.0.0.1 @K@\n",
                  true,
                  kAddr,
                  "sed -i 's/^\\(\\S*\\) ssh-rsa/\\1 rsa-sha2-512/' $KH"},
        OracleRow{"MarkerEndsAtATabWhenTheLineHasNoSpace",
                  {"ed25519"},
                  "127.0.0.1 @K@\n@revoked 127.0.0.1 @K@\n",
                  false,
                  kAddr,
                  "sed -i '2s/ /\\t/g' $KH",
                  kRevoked},
        OracleRow{"MarkerRunsToTheFirstSpace",
                  {"ed25519"},
                  "@revoked 127.0.0.1 @K@\n127.0.0.1 @K@\n",
                  true,
                  kAddr,
                  "sed -i '1s/ /\\t/;1s/ /\\t/' $KH"},
        OracleRow{"SecondMarkerVoidsTheLine",
                  {"ed25519"},
                  "@revoked @revoked 127.0.0.1 @K@\n127.0.0.1 @K@\n",
                  true},
        OracleRow{"CarriageReturnsInAndAfterTheKey", {"ed25519"}, "127.0.0.1 @Kcr@\r\r\n", true},
        OracleRow{"VerticalTabAfterTheKey", {"ed25519"}, "127.0.0.1 @K@\v\n", true},
        OracleRow{"FormFeedBeforeTheComment", {"ed25519"}, "127.0.0.1 @K@\f comment\n", true},
        OracleRow{"RsaExponentWithLeadingZero", {"rsa"}, "127.0.0.1 @Kzero@\n", true},
        OracleRow{"RsaNegativeModulus", {"rsa"}, "127.0.0.1 @Knegative@\n", false},
        OracleRow{"RsaBytesAfterTheKey", {"rsa"}, "127.0.0.1 @Ktrailing@\n", false},
        OracleRow{"RevokedUnderARespelledKey",
                  {"rsa"},
                  "127.0.0.1 @K@\n@revoked 127.0.0.1 @Kzero@\n",
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- random lists, put to OpenSSH and to the program -------------------------------------------

// Makes random known-hosts lists for a server whose own keys are `right` and a stranger's keys are
// `wrong` (both by type: ed25519, ecdsa, rsa): host fields of names, patterns, negations, ports and
// long patterns; the markers and unknown ones; right, wrong and respelled keys under right, other
// and RSA signature type names; blanks, tabs, CR, VT and FF; comments and blank lines.
class ListMaker {
 public:
  ListMaker(uint64_t seed, std::map<std::string, std::string> right,
            std::map<std::string, std::string> wrong)
      : random_(seed), right_(std::move(right)), wrong_(std::move(wrong)) {}

  std::string list(const std::string& name) {
    std::string text;
    const int lines = pick(1, 5);
    for (int i = 0; i < lines; ++i) {
      if (chance(10))
        text += std::string(pick(0, 2), ' ') + (chance(50) ? "# a comment" : "");
      else
        text += keyLine(name);
      text += chance(80) ? "\n" : chance(75) ? "\r\n" : "\r\r\n";
    }
    if (chance(10) && text.ends_with("\n")) text.pop_back();
    return text;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }
  template <typename T>
  const T& oneOf(const std::vector<T>& options) {
    return options[static_cast<size_t>(pick(0, static_cast<int>(options.size()) - 1))];
  }

  std::string keyLine(const std::string& name) {
    const bool tabs_only = chance(15);
    const auto gap = [&] {
      if (tabs_only) return std::string(static_cast<size_t>(pick(1, 2)), '\t');
      return oneOf<std::string>({" ", " ", " ", "\t", "  ", " \t", "\t "});
    };
    std::string line = chance(10) ? gap() : "";
    const int marker = pick(1, 100);
    if (marker <= 15)
      line += "@revoked" + gap();
    else if (marker <= 22)
      line += "@cert-authority" + gap();
    else if (marker <= 26)
      line += oneOf<std::string>({"@trusted", "@REVOKED", "@"}) + gap();
    else if (marker <= 29)
      line += "@revoked" + gap() + "@revoked" + gap();
    line += hostField(name) + gap();

    const std::string type = oneOf<std::string>({"ed25519", "ecdsa", "rsa"});
    const std::string& key = chance(65) ? right_.at(type) : wrong_.at(type);
    std::string type_name = key.substr(0, key.find(' '));
    std::string base64 = key.substr(key.find(' ') + 1);
    const int spelling = pick(1, 100);
    if (spelling <= 6 && type == "rsa")
      type_name = oneOf<std::string>({"rsa-sha2-256", "rsa-sha2-512"});
    else if (spelling <= 9)
      type_name = oneOf<std::string>({"ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp384"});
    else if (spelling <= 11)
      type_name = "SSH-ED25519";
    const int respelling = pick(1, 100);
    if (respelling <= 6)
      base64.insert(base64.size() / 2, "\r");
    else if (respelling <= 9)
      base64 += oneOf<std::string>({"\v", "\f", "\r\r"});
    else if (respelling <= 12)
      base64.erase(base64.find_last_not_of('=') + 1);
    else if (respelling <= 14)
      base64.erase(base64.size() - 4);
    else if (respelling <= 24 && type == "rsa") {
      const std::string respelled =
          respelledRsa(key, oneOf<std::string>({"zero", "zero", "negative", "trailing"}));
      base64 = respelled.substr(respelled.find(' ') + 1);
    }
    line += type_name + gap() + base64;
    if (chance(20)) line += oneOf<std::string>({" comment", "\f comment", "\tcomment", " "});
    return line;
  }

  std::string hostField(const std::string& name) {
    std::string field;
    const int patterns = pick(1, 3);
    for (int i = 0; i < patterns; ++i) {
      if (i > 0) field += ',';
      if (chance(20)) field += '!';
      field += oneOf<std::string>({name,
                                   name,
                                   name,
                                   "127.0.0.1",
                                   "localhost",
                                   "LocalHost",
                                   "LOCALHOST",
                                   "127.0.0.?",
                                   "127.0.0.*",
                                   "*",
                                   "127.*.1",
                                   "l*st",
                                   "?ocalhost",
                                   "*.0.0.1",
                                   "10.9.9.9",
                                   "wlc.example",
                                   "[" + name + "]:22",
                                   "[" + name + "]:2222",
                                   "",
                                   std::string(1100, '*'),
                                   "127.0.0.1" + std::string(1020, '*')});
    }
    return field;
  }

  std::mt19937_64 random_;
  std::map<std::string, std::string> right_, wrong_;
};

// Text with its control characters shown, for a failure's message.
std::string shown(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += "\\n\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\v')
      out += "\\v";
    else if (c == '\f')
      out += "\\f";
    else
      out += c;
  }
  return out;
}

uint64_t envNumber(const char* name, uint64_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : otherwise;
}

// WLCTRACE_KNOWN_HOSTS_SEED replays a run; WLCTRACE_KNOWN_HOSTS_LISTS sets the lists per server.
TEST(RandomLists, TheProgramTrustsExactlyWhatOpenSshTrusts) {
  const uint64_t seed =
      envNumber("WLCTRACE_KNOWN_HOSTS_SEED",
                static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  const uint64_t per_server = envNumber("WLCTRACE_KNOWN_HOSTS_LISTS", 50);
  std::cout << "seed " << seed << " (replay: WLCTRACE_KNOWN_HOSTS_SEED=" << seed << ")\n";
  RecordProperty("seed", std::to_string(seed));

  const testing::ScratchDir scratch("wlctrace-random-lists");
  const std::vector<std::string> types = {"ed25519", "ecdsa", "rsa"};
  std::map<std::string, std::string> wrong;
  for (const std::string& type : types) {
    const std::string path = scratch.path() + "/" + type;
    ASSERT_EQ(testing::run("ssh-keygen -q -t " + type + " -N '' -f " + path), 0);
    wrong[type] = testing::publicKeyIn(path + ".pub");
  }
  const std::map<std::string, const char*> algorithms = {{"ed25519", "ssh-ed25519"},
                                                         {"ecdsa", "ecdsa-sha2-nistp256"},
                                                         {"rsa", "rsa-sha2-512,rsa-sha2-256"}};
  int trusted = 0, refused = 0;
  // Each server offers one of the seven non-empty sets of its three keys.
  for (int offered = 1; offered < 8; ++offered) {
    std::string offer;
    for (size_t i = 0; i < types.size(); ++i) {
      if ((offered & (1 << i)) != 0)
        offer += (offer.empty() ? "" : ",") + std::string(algorithms.at(types[i]));
    }
    std::vector<std::string> extra = {"HostKeyAlgorithms " + offer};
    if (localhostHasIpv6()) extra.push_back("ListenAddress [::1]:22");
    const TestSshd sshd(kAddr, extra, types);
    std::map<std::string, std::string> right;
    for (const std::string& type : types) right[type] = sshd.publicKey(type);
    ListMaker maker(seed + static_cast<uint64_t>(offered), right, wrong);
    const std::string kh = sshd.dir() + "/known_hosts";
    for (uint64_t n = 0; n < per_server; ++n) {
      const std::string dial = n % 3 == 0 ? "127.0.0.1" : n % 3 == 1 ? "localhost" : "LOCALHOST";
      const std::string name = dial == "127.0.0.1" ? dial : "localhost";
      testing::writeFile(kh, maker.list(name));
      if (n % 7 == 3) testing::run("ssh-keygen -q -H -f " + kh + " >/dev/null 2>&1");
      const std::string list = testing::readFile(kh);

      std::string ssh;
      std::thread openssh([&] {
        ssh = testing::capture(
            "ssh -F none -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
            kh +
            " -o GlobalKnownHostsFile=/dev/null -o CheckHostIP=no -o UpdateHostKeys=no"
            " -o ConnectTimeout=10 -o PubkeyAuthentication=no -l " +
            testing::kUser + " " + dial + " true 2>&1 </dev/null");
      });
      auto c = connectToWLC(testing::loop(), dial, testing::kUser, testing::kPassword,
                            ConnectOptions{kh, {}});
      openssh.join();
      const bool program_trusts = c.ok();
      if (!c.ok()) {
        ASSERT_EQ(c.error().text.rfind("ssh: handshake failed: knownhosts: ", 0), 0u)
            << c.error().text;
      }
      c = Error{""};
      const bool ssh_trusts = ssh.find("Permission denied") != std::string::npos;
      ASSERT_NE(ssh_trusts, ssh.find("Host key verification failed.") != std::string::npos)
          << "no verdict from ssh: " << ssh;
      (ssh_trusts ? trusted : refused)++;
      EXPECT_EQ(program_trusts, ssh_trusts) << "seed " << seed << ", server offering " << offer
                                            << ", list " << n << ", dialled as " << dial << ":\n"
                                            << shown(list) << "ssh said: " << ssh;
    }
  }
  std::cout << trusted + refused << " lists: OpenSSH trusted " << trusted << ", refused " << refused
            << "\n";
  EXPECT_GT(trusted, 0);
  EXPECT_GT(refused, 0);
}

// ---- the host field ----------------------------------------------------------------------------

TEST(HostField, MatchesAsOpenSshDoes) {
  const struct {
    const char* field;
    const char* name;
    bool matches;
  } cases[] = {
      {"wlc1", "wlc1", true},
      {"WLC1", "wlc1", true},  // names compare without case; the name comes in lower case
      {"wlc1,wlc2", "wlc2", true},
      {"wlc", "wlc1", false},
      {"wlc?", "wlc1", true},
      {"wlc?", "wlc12", false},
      {"w*1", "wlc1", true},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*,!wlc1", "wlc1", false},  // a matching negation excludes, wherever it stands
      {"!wlc1,*", "wlc1", false},
      {"!wlc1,*", "wlc2", true},
      {"!wlc1", "wlc2", false},  // a negation alone names nobody
      {"wlc1,,wlc2", "wlc3", false},
      {"[wlc1]:22", "wlc1", false},
      {"|1|junk|junk", "wlc1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hostFieldMatches(c.field, c.name), c.matches) << c.field << " / " << c.name;
  }
  // A hashed name: what ssh-keygen -H writes for "wlc1" (salt and HMAC-SHA1 of the name).
  const testing::ScratchDir scratch("wlctrace-hash");
  const std::string& dir = scratch.path();
  testing::writeFile(dir + "/kh", "wlc1 " + std::string("ssh-ed25519 AAAA") + "\n");
  ASSERT_EQ(testing::run("ssh-keygen -q -H -f " + dir + "/kh >/dev/null 2>&1"), 0);
  std::string hashed = testing::readFile(dir + "/kh");
  hashed.erase(hashed.find(' '));
  EXPECT_TRUE(hostFieldMatches(hashed, "wlc1")) << hashed;
  EXPECT_FALSE(hostFieldMatches(hashed, "wlc2")) << hashed;
}

// ---- --add-host-key ----------------------------------------------------------------------------

// Runs --add-host-key as the program does at a console, answering `answer`; in a child process
// (as `user`, with `file_size_limit` bytes at most per file, when given) so that neither changes
// the test process. Returns the exit status and what it printed.
std::pair<int, std::string> addHostKeyAnswering(const std::string& host, const std::string& kh,
                                                const std::string& answer,
                                                const std::string& user = "",
                                                rlim_t file_size_limit = RLIM_INFINITY) {
  int in[2];
  if (pipe(in) != 0) return {-1, "pipe"};
  [[maybe_unused]] auto n = write(in[1], answer.data(), answer.size());  // fits the pipe
  close(in[1]);
  const testing::ChildResult child = testing::inChild(
      [&](std::string& text) {
        if (file_size_limit != RLIM_INFINITY) {
          signal(SIGXFSZ, SIG_IGN);  // the write fails instead of the process being killed
          const rlimit limit{file_size_limit, file_size_limit};
          if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 98;
        }
        InputReader reader(in[0]);
        std::ostringstream printed;
        const int status = addHostKey(testing::loop(), {host}, kh, reader, true, printed);
        text = printed.str();
        return status;
      },
      user);
  close(in[0]);
  return {child.status, child.text};
}

class AddHostKey : public ::testing::Test {
 protected:
  void SetUp() override {
    sshd_ = startSshd({"ed25519"});
    kh_ = sshd_->dir() + "/known_hosts";
    key_ = sshd_->publicKey("ed25519");
  }
  std::unique_ptr<TestSshd> sshd_;
  std::string kh_;
  std::string key_;
};

// What is added and how, byte for byte: a line end first when the list lacks one, the list's own
// line end, the host in lower case, nothing the list already trusts, never a revoked key.
TEST_F(AddHostKey, WritesTheListAsItNeedsToBe) {
  const struct {
    const char* name;
    const char* dial;
    std::string before;  // @K@: the key
    int status;
    std::string after;  // "" for as before
    const char* printed;
  } cases[] = {
      {"NoFinalLineEnd", kAddr, "10.9.9.9 @K@", 0, "10.9.9.9 @K@\n127.0.0.1 @K@\n",
       "Added 1 key to "},
      {"CrlfList", kAddr, "# mine\r\n", 0, "# mine\r\n127.0.0.1 @K@\r\n", "Added 1 key to "},
      {"NameInLowerCase", "LOCALHOST", "", 0, "localhost @K@\n", "for localhost to "},
      {"ListedUnderCapitals", "localhost", "LOCALHOST @K@\n", 0, "", "holds all of them already."},
      {"CoveredByAPattern", kAddr, "127.0.0.* @K@\n", 0, "", "holds all of them already."},
      {"Revoked", kAddr, "@revoked * @K@\n", 1, "", "(marked @revoked in the list: never added)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = replaced(c.before, "@K@", key_);
    testing::run("rm -f " + kh_);
    if (!before.empty()) testing::writeFile(kh_, before);
    const auto [status, printed] = addHostKeyAnswering(c.dial, kh_, "y\n");
    EXPECT_EQ(status, c.status) << printed;
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_EQ(testing::readFile(kh_), c.after.empty() ? before : replaced(c.after, "@K@", key_));
  }
}

// The list is replaced whole: a symbolic link keeps pointing at it, its permissions stay. A link to
// a list that does not exist yet: the list is made where the link points, with its folder.
TEST_F(AddHostKey, ReplacesOrMakesTheFileALinkPointsAt) {
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "the list exists" : "the link dangles");
    const std::string real = sshd_->dir() + (exists ? "/real_list" : "/lists/known_hosts");
    std::string before;
    if (exists) {
      before = "# mine\n";
      testing::writeFile(real, before);
      ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    }
    testing::run("rm -f " + kh_);
    ASSERT_EQ(symlink(real.c_str(), kh_.c_str()), 0);
    const auto [status, printed] = addHostKeyAnswering(kAddr, kh_, "y\n");
    EXPECT_EQ(status, 0) << printed;
    struct stat st {};
    ASSERT_EQ(lstat(kh_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(testing::readFile(real), before + "127.0.0.1 " + key_ + "\n");
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, exists ? 0640u : 0644u);  // a new list: public keys
  }
}

// A list the user may write in a folder the user may not: it is not replaced, and the failure says
// that its folder must be writable.
TEST_F(AddHostKey, ListInAFolderTheUserCannotWriteIsKept) {
  const std::string dir = sshd_->dir() + "/locked";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string kh = dir + "/known_hosts";
  testing::writeFile(kh, "# mine\n");
  ASSERT_EQ(chmod(kh.c_str(), 0666), 0);
  ASSERT_EQ(chmod(sshd_->dir().c_str(), 0755), 0);
  const auto [status, printed] = addHostKeyAnswering(kAddr, kh, "y\n", testing::kUser);
  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find(": permission denied (" + kh +
                         " is replaced whole, through a new file beside it, so that a failure "
                         "never leaves it half written: its folder " +
                         dir + " must be writable)"),
            std::string::npos)
      << printed;
  EXPECT_EQ(testing::readFile(kh), "# mine\n");
}

// A failed write (the disk full) and a list the user may not write leave it byte for byte, and no
// half-written file beside it.
TEST_F(AddHostKey, AFailureLeavesTheListAsItWas) {
  // A folder the test user may write to, holding a list the test user may not.
  const std::string dir = sshd_->dir() + "/shared";
  ASSERT_EQ(testing::run("mkdir -m 1777 " + dir), 0);
  const std::string kh = dir + "/known_hosts";
  std::string before;
  for (int i = 0; i < 100; ++i) before += "# line " + std::to_string(i) + " of an older list\n";
  testing::writeFile(kh, before);
  ASSERT_EQ(chmod(kh.c_str(), 0644), 0);
  ASSERT_EQ(chmod(sshd_->dir().c_str(), 0755), 0);

  auto [status, printed] = addHostKeyAnswering(kAddr, kh, "y\n", testing::kUser);
  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find("wlctrace: open " + kh + ": permission denied"), std::string::npos)
      << printed;
  EXPECT_EQ(testing::readFile(kh), before);

  std::tie(status, printed) = addHostKeyAnswering(kAddr, kh, "y\n", "", before.size() / 2);
  EXPECT_EQ(status, 1) << printed;
  EXPECT_NE(printed.find("wlctrace: write " + kh + ": file too large"), std::string::npos)
      << printed;
  EXPECT_EQ(testing::readFile(kh), before);
  EXPECT_EQ(testing::capture("ls -A " + dir), "known_hosts\n") << "a temporary file was left";
}

}  // namespace
}  // namespace wlctrace::controller
