/*
 * Test entry point: it stores the arguments, runs a registered child body when asked, and
 * otherwise runs gtest.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"

int main(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) tessel_test::g_args.push_back(argv[i]);
  int code = 0;
  if (tessel_test::RunChildIfAsked(&code)) return code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
