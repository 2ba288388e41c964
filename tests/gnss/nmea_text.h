// Building NMEA text in tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace nmea_text {

inline uint8_t xorOf(const std::string& body) {
    uint8_t sum = 0;
    for (char c : body) {
        sum ^= static_cast<uint8_t>(c);
    }
    return sum;
}

inline std::string hex2(uint8_t v) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02X", v);
    return buf;
}

// "$" body "*" checksum, without a line end.
inline std::string sentence(const std::string& body) { return "$" + body + "*" + hex2(xorOf(body)); }

// A sentence of exactly `length` characters from "$" to the last checksum
// character.
inline std::string sentenceOfLength(size_t length, char fill = 'x') {
    const std::string head = "GPTXT,";
    return sentence(head + std::string(length - 4 - head.size(), fill));
}

}  // namespace nmea_text
