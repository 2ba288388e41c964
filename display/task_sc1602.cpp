/*
 * Draws short texts from other tasks on the character LCD through a mail queue. A sender copies
 * its text into a queue slot and returns at once, while the display task takes the slots in order,
 * runs each one's command, draws its text and frees it. The queue handle doubles as the ready
 * flag: it stays null until the boot screen has been shown and cleared, and texts posted before
 * then are dropped.
 */
#include "display/task_sc1602.h"

#include <cstring>

#include "text/utils.h"

SC1602_I2C sc1602(0x4E, GPIOA, GPIO_PIN_10, GPIOA, GPIO_PIN_9);

osMailQId SC1602MailHandle = nullptr;
osMailQDef(SC1602Mail, SC1602_MAIL_COUNT, DisplayMessage);

namespace {

// 8-bit forms of the expander's two usual addresses, 7-bit 0x3F and 0x27.
constexpr uint8_t kAddressA = 0x7E;
constexpr uint8_t kAddressB = 0x4E;

const char* const bootScreen[4] = {
    " GPSDO 10.000000MHz ",
    "    Reference Clock ",
    " GPS  ATMG336H-5N71 ",
    "V1.0.3  by quillmoth",
};

// Codes are compared whole, not as bits: 3 would match no case and do nothing, as SC1602_CMD_NONE
// does.
void runCommand(uint8_t command) {
    switch (command) {
        case SC1602_CMD_CLEAR:
            // The sleep holds up the whole display task, so posts pile up meanwhile and are
            // dropped once the slots run out.
            osDelay(1000);
            sc1602.clearDisplay();
            break;
        case SC1602_CMD_CURSOR_OFF:
            sc1602.setDisplayOnOff(true, false, false);
            break;
        case SC1602_CMD_CURSOR_ON:
            sc1602.setDisplayOnOff(true, true, false);
            break;
        case SC1602_CMD_CURSOR_BLINK:
            sc1602.setDisplayOnOff(true, true, true);
            break;
        default:
            break;
    }
}

}  // namespace

int sendStringSc1602(const char* text, uint8_t line, uint8_t column) {
    if (SC1602MailHandle == nullptr) {
        return 0;
    }
    // Timeout 0: with no free slot this gives null at once, so a slow display never stalls the
    // sender.
    DisplayMessage* msg = static_cast<DisplayMessage*>(osMailAlloc(SC1602MailHandle, 0));
    if (msg == nullptr) {
        return 0;
    }
    size_t length = strlen(text);
    if (length > sizeof msg->text - 1) {
        length = sizeof msg->text - 1;
    }
    // The text is copied, so the caller may reuse its buffer, often a local array, as soon as this
    // returns.
    memcpy(msg->text, text, length);
    msg->text[length] = '\0';
    msg->command = SC1602_CMD_NONE;
    msg->column = column;
    msg->line = line;
    osMailPut(SC1602MailHandle, msg);
    return 1;
}

void TaskSc1602(void const* argument) {
    (void)argument;
    osDelay(500);  // the module powers up

    uint8_t probe = 0;
    // If neither probe succeeds, the address stays at the constructor's 0x4E.
    if (sc1602.testReadByte(kAddressA, &probe, 0)) {
        sc1602.deviceAddress = kAddressA;
        sc1602.initialize();
    } else if (sc1602.testReadByte(kAddressB, &probe, 0)) {
        sc1602.deviceAddress = kAddressB;
        sc1602.initialize();
    }
    // Once more in every case: the probe's read can leave the expander
    // sending, which costs the first transfers after it.
    sc1602.initialize();
    sc1602.setCustomFont();
    for (uint8_t row = 0; row < 4; ++row) {
        sc1602.setCursorPosition(row, 0);
        sc1602.displayString(bootScreen[row]);
    }
    sc1602.setDisplayOnOff(true, false, false);
    osDelay(3000);
    sc1602.clearDisplay();

    SC1602MailHandle = osMailCreate(osMailQ(SC1602Mail), nullptr);

    for (;;) {
        const osEvent event = osMailGet(SC1602MailHandle, osWaitForever);
        if (event.status == osEventMail) {
            DisplayMessage* msg = static_cast<DisplayMessage*>(event.value.p);
            runCommand(msg->command);
            // Homes the cursor even when the text is empty and nothing is drawn below.
            if (msg->line == 0 && msg->column == 0) {
                sc1602.setCursorPosition(0, 0);
            }
            const int16_t n = mStrlen(msg->text);
            if (n >= 1 && n <= 20 && msg->column < 20) {
                // What would run past the row's last column is cut off: the
                // controller would carry on into the memory of another row.
                if (msg->column + n > 20) {
                    // Column 12 with 10 characters ends the text at index 8, filling columns 12 to
                    // 19.
                    msg->text[20 - msg->column] = '\0';
                }
                sc1602.setCursorPosition(msg->line, msg->column);
                sc1602.displayString(msg->text);
            }
            // Freed last, since the text is read straight from the slot.
            osMailFree(SC1602MailHandle, msg);
        }
        osDelay(1);
    }
}
