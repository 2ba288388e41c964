// Stand-ins for what the disciplining code uses from other subsystems.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LcdPost {
    std::string text;
    uint8_t line;
    uint8_t column;
    bool operator==(const LcdPost&) const = default;
};

// Texts posted with sendStringSc1602 since the last clear.
std::vector<LcdPost>& lcdPosts();
