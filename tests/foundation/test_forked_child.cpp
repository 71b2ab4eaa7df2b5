// What a forked child refuses to open: the files it inherited open, for as
// long as a descriptor it inherited stays open on them.
#include "foundation/ForkedChild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "OutputFailure.h"
#include "SignalDbFixture.h"

namespace {

using tlbtest::TempDir;

// The child's checks answer one bit each, so that a failure names them.
TEST(ForkedChild, RefusesAFileItInheritedOpenUntilItHasClosedIt) {
  TempDir dir;
  const std::string held = dir.File("held.db");
  const std::string other = dir.File("other.db");
  for (const std::string& path : {held, other}) std::ofstream(path) << "any bytes";
  const int fd = open(held.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const uint64_t generation = forked::Generation();
  EXPECT_TRUE(forked::MayOpenDatabase(held)) << "a process that was not forked opens anything";

  const tlbtest::ChildOutcome child = tlbtest::RunInChild(
      [] {
        alarm(20);  // the watchdog: a hang dies of SIGALRM
        return true;
      },
      [&] {
        int failed = 0;
        if (forked::Generation() == generation) failed |= 1;
        if (forked::MayOpenDatabase(held)) failed |= 2;
        if (!forked::MayOpenDatabase(other)) failed |= 4;
        if (!forked::MayOpenDatabase(dir.File("missing.db"))) failed |= 8;
        close(fd);
        if (!forked::MayOpenDatabase(held)) failed |= 16;
        // The inherited number, given back to a descriptor of the child's
        // own on the same file, is not taken for the inherited one.
        const int again = open(held.c_str(), O_RDONLY);
        if (again < 0 || (again != fd && dup2(again, fd) != fd) || !forked::MayOpenDatabase(held)) failed |= 32;
        return failed;
      });
  close(fd);
  ASSERT_TRUE(child.exited) << "the child hung or crashed";
  EXPECT_EQ(child.result, 0) << "bits of the failed checks";
  EXPECT_EQ(child.printed, "Database " + held +
                               " was open in the parent process when this process was forked, so this process "
                               "cannot lock it: have the parent open it only after the fork, or not at all, or use "
                               "the spawn start method\n")
      << "said once, for the one refusal";
}

}  // namespace
