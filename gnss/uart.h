// The receiver's serial link: the receive ring fed by circular DMA, the
// sentence framer that polls it, and the senders of the receiver's
// configuration commands.
#pragma once

#include <cstdint>

#include "stm32f4xx_hal.h"

// Peripheral handles, defined and configured by the platform start-up code.
extern UART_HandleTypeDef huart2;  // GNSS receiver, 9600 baud
extern UART_HandleTypeDef huart6;  // console
extern DMA_HandleTypeDef hdma_usart2_rx;

// Ring size; also the longest sentence the framer can deliver.
#define RX_DMA_CIRC_BUF_SIZE 1024u

// Framer states (nmeaStatus).
#define NMEA_IDLE 0         // start, or an over-long sentence dropped
#define NMEA_BODY 1         // after "$"
#define NMEA_CHECKSUM 2     // after "*"
#define NMEA_LINE_END 3     // after CR or LF
#define NMEA_GOOD 4         // second checksum character, sums equal
#define NMEA_BAD 5          // second checksum character, sums differ

// The ring, written by the receive DMA in circular mode.  Its write index
// is not stored anywhere: it follows from the stream's remaining-transfer
// counter, which counts 1024 down to 1 and reloads.
extern volatile uint8_t rx_dma_circ_buf[RX_DMA_CIRC_BUF_SIZE];

// Framer state, all zero at start; persists across polls so that a
// sentence may span any number of polls and the ring's wrap.
extern uint32_t rd_ptr;                 // next ring cell to read
extern UART_HandleTypeDef* huart_cobs;  // whose receive DMA feeds the ring
extern uint8_t nmeaStatus;
extern uint16_t nmeaCnt;                // characters since "$", "$" included
extern uint32_t nmeaStartPtr;           // ring index after the "$"
extern uint8_t chkSum;                  // XOR of the body
extern uint8_t chkSumCnt;               // next free cell of ch
extern char ch[3];                      // "*" and the two checksum characters

// Starts circular reception on huart into the ring.  Called once, before
// the first poll.
void initUartRxBuffer(UART_HandleTypeDef* huart);

// One poll: consumes ring bytes until the ring is empty, a 0 byte has been
// read or an over-long sentence has been dropped, and hands each sentence
// with a good checksum to parseNmea as a NUL-terminated heap copy ("$" to
// the checksum characters, no line end).  At most one sentence per call.
void checkUartRxData(void);

// Fills in the two checksum characters after the first "*" of a sentence,
// in place: upper-case hex XOR of everything before the "*" except "$".
// Text without "*", or without room for both characters after it, is left
// as it is.
void setNmeaChecksum(char* text);

// Receiver configuration commands: each builds its sentence, fills in the
// checksum, echoes it to the trace port and transmits it on USART2,
// blocking until the last byte is out.
void sendPCAS03_SetNMEA(void);
void sendPCAS04_SetSatellites(int gps, int beidou, int glonass);
void sendPMTK256_SetTimingProductMode(uint8_t on);
void sendPMTK313_SetSBAS(uint8_t on);
void sendPMTK286_SetAIC(uint8_t on);
void sendPMTK314_SetNMEA(void);
void sendPMTK353_SetGNSS(uint8_t gps, uint8_t glonass, uint8_t galileo, uint8_t galileoFull,
                         uint8_t beidou);
void sendPMTK352_SetStopQZSS(uint8_t stop);
