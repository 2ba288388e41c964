// The firmware's clock tree for chips that are not the firmware (the demo
// image, the in-process test chips): the 10 MHz reference through HSE
// bypass, PLL to 100 MHz, APB1 at half of it.
#pragma once

namespace host {

void configureBenchClock();

}  // namespace host
