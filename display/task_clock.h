// Clock and status screen.
#pragma once

#include <ctime>

// Local date and time of the coming PPS edge; written only by the clock task.
extern struct tm gpsTime;

// Task entry: 10 ms passes synchronised to the PPS notification; draws
// the time at the edge, the temperature at 500 ms, the receiver status at
// 600 ms, date and weekday at 950 ms.
void TaskClock(void const* argument);

// Derives gpsTime from the UTC date and time in gns: local time (UTC+9)
// one second after the receiver's time, i.e. at the coming PPS edge.
void updateGpsTime(void);
