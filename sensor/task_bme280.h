// Sensor task and the temperature text of the status screen.
#pragma once

#include "sensor/bme280.h"

// The sensor on SCL PB8, SDA PB9, 7-bit address 0x76; only the sensor task
// runs its state machine.
extern BME280 bme280;

// Task entry: waits 3 s, then runs the driver's state machine for ever.
void TaskBme280(void const* argument);

// Called by the clock task once a second: copies the temperature into the
// status record and posts it to row 3, column 13 of the screen.
void bme280DataSendLcd(void);
