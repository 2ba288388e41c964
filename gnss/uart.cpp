// Receive ring and sentence framer of the receiver link, and the senders of
// the receiver's configuration commands.
//
// The receive DMA copies every byte from USART2 into the ring in circular
// mode; no interrupt takes part.  The link task polls the ring once per
// millisecond: the framer scans what arrived since the last poll, follows
// each sentence from its "$" to its two checksum digits, and hands a good
// one, copied out of the ring into a heap block, to the parser.
#include "gnss/uart.h"

#include <cstdio>
#include <cstring>

#include "FreeRTOS.h"
#include "gnss/nmea.h"
#include "text/printf-stdarg.h"
#include "text/utils.h"

#define RING_MASK (RX_DMA_CIRC_BUF_SIZE - 1u)

volatile uint8_t rx_dma_circ_buf[RX_DMA_CIRC_BUF_SIZE];
uint32_t rd_ptr;
UART_HandleTypeDef* huart_cobs;
uint8_t nmeaStatus;
uint16_t nmeaCnt;
uint32_t nmeaStartPtr;
uint8_t chkSum;
uint8_t chkSumCnt;
char ch[3];

void initUartRxBuffer(UART_HandleTypeDef* huart) {
    huart_cobs = huart;
    // Nothing to do if the start fails: the ring then stays empty, and the
    // watchdog-driven restart is the recovery.
    (void)HAL_UART_Receive_DMA(huart, const_cast<uint8_t*>(rx_dma_circ_buf),
                               RX_DMA_CIRC_BUF_SIZE);
    rd_ptr = 0;
}

// Where the DMA writes next.  The remaining-transfer counter runs from 1024
// down to 1 and reloads; the mask keeps even an unexpected count inside
// the ring.
static uint32_t ringWriteIndex(void) {
    const uint32_t remaining = huart_cobs->hdmarx->Instance->NDTR;
    return (RX_DMA_CIRC_BUF_SIZE - remaining) & RING_MASK;
}

// The character count saturates instead of wrapping: an endless sentence
// must stay over-long, never come back round to a length that looks
// deliverable.
static void countChar(void) {
    if (nmeaCnt != UINT16_MAX) {
        nmeaCnt++;
    }
}

// Copies the sentence just completed out of the ring ("$" to the second
// checksum character), NUL-terminates it and parses it.  When the heap is
// exhausted the sentence is lost.
static void deliverSentence(void) {
    char* block = static_cast<char*>(pvPortMalloc(nmeaCnt + 2u));
    if (block == nullptr) {
        return;
    }
    uint32_t idx = (nmeaStartPtr - 1u) & RING_MASK;
    for (uint16_t i = 0; i < nmeaCnt; i++) {
        block[i] = static_cast<char>(rx_dma_circ_buf[idx]);
        idx = (idx + 1u) & RING_MASK;
    }
    block[nmeaCnt] = '\0';
    parseNmea(block);
    vPortFree(block);
}

void checkUartRxData(void) {
    for (;;) {
        if (ringWriteIndex() == rd_ptr) {
            return;
        }
        const uint8_t c = rx_dma_circ_buf[rd_ptr];
        rd_ptr = (rd_ptr + 1u) & RING_MASK;

        if (c == 0) {
            // Either the end mark of the last sentence or a NUL on the line
            // (the UART's byte for a glitch on the idle line): this poll is
            // over.  A NUL inside a sentence changes neither the sum nor the
            // count, but would stay in the text handed to the parser and cut
            // it short there with its checksum passed: that sentence is
            // abandoned.
            if (nmeaStatus == NMEA_BODY || nmeaStatus == NMEA_CHECKSUM) {
                nmeaStatus = NMEA_IDLE;
            }
            return;
        }
        if (c == '\r' || c == '\n') {
            chkSum = 0;
            chkSumCnt = 0;
            nmeaCnt = 1;
            nmeaStatus = NMEA_LINE_END;
            continue;
        }
        if (c == '$') {
            // A "$" always (re)starts a sentence, even inside another one.
            nmeaStartPtr = rd_ptr;
            chkSum = 0;
            nmeaCnt = 1;
            nmeaStatus = NMEA_BODY;
            continue;
        }
        if (c == '*' && (nmeaStatus == NMEA_BODY || nmeaStatus == NMEA_CHECKSUM)) {
            // Only inside a sentence does "*" open the checksum.  Outside
            // one there is no body to check: a stray "*hh" after a line end
            // would otherwise pass stale ring text (or the sentence just
            // delivered, a second time) to the parser as if checked.
            countChar();
            nmeaStatus = NMEA_CHECKSUM;
            ch[0] = '*';
            chkSumCnt = 1;
            continue;
        }

        if (nmeaStatus == NMEA_BODY) {
            chkSum ^= c;
            countChar();
            continue;
        }
        if (nmeaStatus != NMEA_CHECKSUM) {
            // Idle, after a line end or after a complete sentence: only
            // counted.  In particular a byte straight after a delivered
            // sentence does not deliver it again.
            countChar();
            continue;
        }
        if (chkSumCnt == 1) {
            ch[1] = static_cast<char>(c);
            chkSumCnt = 2;
            countChar();
            continue;
        }

        // c is the second checksum character.
        ch[2] = static_cast<char>(c);
        const uint8_t received = static_cast<uint8_t>((c2i(ch[1]) << 4) | (c2i(ch[2]) & 15));
        if (received == chkSum) {
            nmeaStatus = NMEA_GOOD;
        } else {
            nmeaStatus = NMEA_BAD;
            tiny_printf("check sum ng\n");
        }
        // Mark the end of the sentence in the ring.  If the receiver has
        // already delivered the byte after it (normally the CR), the mark
        // replaces it and ends this poll when read; if not, the ring is
        // empty at that point and the DMA overwrites the mark later.  So
        // each poll delivers at most one sentence.
        rx_dma_circ_buf[rd_ptr] = 0;
        chkSumCnt = 3;
        countChar();

        if (nmeaStatus != NMEA_GOOD) {
            continue;
        }
        if (nmeaCnt > RX_DMA_CIRC_BUF_SIZE) {
            // Longer than the ring: its start has been overwritten.
            nmeaStatus = NMEA_IDLE;
            return;
        }
        deliverSentence();
    }
}

void setNmeaChecksum(char* text) {
    const uint8_t len = static_cast<uint8_t>(mStrlen(text));
    uint8_t sum = 0;
    for (const char* p = text; *p != '\0' && *p != '*'; p++) {
        if (*p != '$') {
            sum ^= static_cast<uint8_t>(*p);
        }
    }
    for (uint8_t i = 0; i < len; i++) {
        if (text[i] == '*') {
            // Both placeholders must lie inside the text, before its NUL.
            if (i + 2 < len) {
                text[i + 1] = i2c(sum >> 4);
                text[i + 2] = i2c(sum & 15u);
            }
            return;
        }
    }
}

// Checksum, trace echo, blocking transmission: the common tail of every
// sender.
static void sendSentence(char* text) {
    setNmeaChecksum(text);
    tiny_printf("%s", text);
    (void)HAL_UART_Transmit(&huart2, reinterpret_cast<const uint8_t*>(text),
                            static_cast<uint16_t>(mStrlen(text)), 1000);
}

static char flagChar(uint8_t flag) {
    return flag != 0 ? '1' : '0';
}

void sendPCAS03_SetNMEA(void) {
    char buf[] = "$PCAS03,1,0,1,0,1,0,0,0*CA\r\n";
    sendSentence(buf);
}

void sendPCAS04_SetSatellites(int gps, int beidou, int glonass) {
    char buf[sizeof("$PCAS04,7*CA\r\n")];
    int mode = 0;
    if (gps == 1) {
        mode += 1;
    }
    if (beidou == 1) {
        mode += 2;
    }
    if (glonass == 1) {
        mode += 4;
    }
    sprintf(buf, "$PCAS04,%d*CA\r\n", mode);
    sendSentence(buf);
}

void sendPMTK256_SetTimingProductMode(uint8_t on) {
    char buf[sizeof("$PMTK256,1*2E\r\n")];
    strcpy(buf, on != 0 ? "$PMTK256,1*2E\r\n" : "$PMTK256,0*2E\r\n");
    sendSentence(buf);
}

void sendPMTK313_SetSBAS(uint8_t on) {
    char buf[sizeof("$PMTK313,1*2E\r\n")];
    strcpy(buf, on != 0 ? "$PMTK313,1*2E\r\n" : "$PMTK313,0*2F\r\n");
    sendSentence(buf);
}

void sendPMTK286_SetAIC(uint8_t on) {
    char buf[sizeof("$PMTK286,1*23\r\n")];
    strcpy(buf, on != 0 ? "$PMTK286,1*23\r\n" : "$PMTK286,0*22\r\n");
    sendSentence(buf);
}

void sendPMTK314_SetNMEA(void) {
    char buf[] = "$PMTK314,0,1,0,1,1,1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0*2C\r\n";
    sendSentence(buf);
}

void sendPMTK353_SetGNSS(uint8_t gps, uint8_t glonass, uint8_t galileo, uint8_t galileoFull,
                         uint8_t beidou) {
    char buf[sizeof("$PMTK353,1,1,1,1,1*2A\r\n")];
    sprintf(buf, "$PMTK353,%c,%c,%c,%c,%c*2A\r\n", flagChar(gps), flagChar(glonass),
            flagChar(galileo), flagChar(galileoFull), flagChar(beidou));
    sendSentence(buf);
}

void sendPMTK352_SetStopQZSS(uint8_t stop) {
    char buf[sizeof("$PMTK352,1*2A\r\n")];
    sprintf(buf, "$PMTK352,%c*2A\r\n", flagChar(stop));
    sendSentence(buf);
}
