#include "base/threadcheck.h"

#include <thread>

#include <gtest/gtest.h>

namespace qva {
namespace {

#ifndef NDEBUG
TEST(ThreadOwner, BindsToTheFirstThreadThatChecks) {
  ThreadOwner owner;
  EXPECT_TRUE(owner.isOwner());
  EXPECT_TRUE(owner.isOwner());
  bool otherOwns = true;
  std::thread([&] { otherOwns = owner.isOwner(); }).join();
  EXPECT_FALSE(otherOwns);

  owner.handOver();
  std::thread([&] { otherOwns = owner.isOwner(); }).join();
  EXPECT_TRUE(otherOwns);
  EXPECT_FALSE(owner.isOwner());
}

TEST(ThreadOwnerDeathTest, AbortsOffItsThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadOwner owner;
  QVA_CHECK_OWNER(owner, "the test's own");
  EXPECT_DEATH(std::thread([&] { QVA_CHECK_OWNER(owner, "capture pass"); }).join(),
               "capture pass called off its owning thread");
}
#endif

}  // namespace
}  // namespace qva
