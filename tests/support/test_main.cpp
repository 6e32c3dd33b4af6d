#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <stdlib.h>

#include <string>

#include "platform/net.h"  // ignoreBrokenPipe
#include "support/test_sshd.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  wlctrace::net::ignoreBrokenPipe();
  // The runs' locks (owners and claims) in a folder of the test's own, as a user's session has one,
  // not among the files the tests look at; the programs the tests start inherit it.
  const wlctrace::testing::ScratchDir runtime("wlctrace-runtime");
  setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ssh_init();
  return RUN_ALL_TESTS();
}
