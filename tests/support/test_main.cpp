#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include "platform/net.h"  // ignoreBrokenPipe

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  wlctrace::net::ignoreBrokenPipe();
  ssh_init();
  return RUN_ALL_TESTS();
}
