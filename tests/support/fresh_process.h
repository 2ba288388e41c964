// Tests of what the firmware does from its start-up state (statics at their
// initial values, first calls of functions that keep state) cannot share a
// process with any other test, nor run twice in one.  Each such test begins
// with
//
//     if (!testsupport::inFreshProcess()) return;
//
// which runs the test again, alone, in a new process of the same executable
// and reports its failures here; the body then runs only in that new
// process.  The test thus holds whatever order, repetition or filter the
// test runner is given.
#pragma once

namespace testsupport {

// True in the process started for the current test: go on with the body.
// False in the process that started it: the outcome is already recorded
// (a failure carries the new process's output).
bool inFreshProcess();

}  // namespace testsupport
