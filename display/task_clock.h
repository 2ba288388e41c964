// Clock and status screen.
#pragma once

#include <ctime>

// Local date and time of the coming PPS edge; written only by the clock task.
extern struct tm gpsTime;
