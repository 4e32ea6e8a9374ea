// A child process held to a few tasks: for provoking the failures that come when no thread or process can be
// made, which root would never see.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace testsupport {

// Runs fn in a forked child that has dropped root for uid (and the same gid, no supplementary groups) and may have
// at most tasks processes and threads of that user alive (RLIMIT_NPROC, the child itself counting as one); returns
// what fn returned. Give each test a uid of its own: every process of that user counts. An exception from fn gives
// "threw: WHAT"; a child that dies gives "died by signal N" after whatever it wrote.
std::string withTaskLimit(uid_t uid, rlim_t tasks, const std::function<std::string()>& fn);

}  // namespace testsupport
