// Low-level hooks of the C library's stream layer: the console (USART6)
// as standard output and standard error.  Nothing reads standard input.
#include <sys/stat.h>

#include <cerrno>

#include "FreeRTOS.h"
#include "platform/main.h"
#include "task.h"

// One console byte at a time is on the wire.  The library and the two
// writing tasks (log line, receiver replies) take no lock of their own, and
// the HAL refuses a second transmission while one is running, so without
// this a byte of one task would be dropped whenever the time slicer
// switched to the other in the middle of a byte.
static volatile uint8_t consoleBusy;

static void consoleAcquire(void) {
    for (;;) {
        taskENTER_CRITICAL();
        if (consoleBusy == 0) {
            consoleBusy = 1;
            taskEXIT_CRITICAL();
            return;
        }
        taskEXIT_CRITICAL();
        taskYIELD();  // the holder has the same priority and is ready
    }
}

extern "C" int __io_putchar(int ch) {
    uint8_t byte = static_cast<uint8_t>(ch);
    consoleAcquire();
    // Timeout of one HAL tick: a byte that cannot go out is dropped.
    const HAL_StatusTypeDef status = HAL_UART_Transmit(&huart6, &byte, 1, 1);
    consoleBusy = 0;
    return status;
}

extern "C" int _write(int file, char* ptr, int len) {
    (void)file;
    for (int i = 0; i < len; i++) {
        __io_putchar(*ptr++);
    }
    return len;
}

extern "C" int _read(int file, char* ptr, int len) {
    (void)file;
    (void)ptr;
    (void)len;
    return 0;  // end of file
}

extern "C" int _close(int file) {
    (void)file;
    return -1;
}

extern "C" int _fstat(int file, struct stat* st) {
    (void)file;
    st->st_mode = S_IFCHR;
    return 0;
}

extern "C" int _isatty(int file) {
    (void)file;
    return 1;
}

extern "C" int _lseek(int file, int ptr, int dir) {
    (void)file;
    (void)ptr;
    (void)dir;
    return 0;
}
