// The kernel benchmark's firmware (six_tasks.cpp).
#pragma once

// The reset entry: sets the timer interrupt up, creates the six tasks and
// starts the kernel.
void sixTaskMain();
