// The link task: owns USART2, polls the receive ring every millisecond and
// configures the receiver twice, about 10 s and 20 s after it starts.
#pragma once

// Task entry ("uartTask"); the argument is ignored.  Never returns.
void TaskUart(void const* argument);
