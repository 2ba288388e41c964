// Prints the scenario keys as the Markdown tables of docs/scenarios.md.
#include <cstdio>
#include <string>

#include "sim/world/scenario.h"

namespace {

// A bare pipe would end the table cell early, so each gets a backslash: "a|b" becomes "a\|b".
// Stepping by 2 passes both characters; a smaller step would find the same pipe again and never
// finish.
std::string cell(std::string s) {
    for (size_t i = 0; (i = s.find('|', i)) != std::string::npos; i += 2) s.replace(i, 1, "\\|");
    return s;
}

}  // namespace

int main() {
    std::string section;
    // A heading is printed whenever the part before the first dot differs from the previous key's,
    // so keys of one section must be adjacent in scenarioKeys(); a section that came back later
    // would get a second heading.
    for (const auto& k : sim::world::scenarioKeys()) {
        const std::string sec = k.key.substr(0, k.key.find('.'));
        if (sec != section) {
            section = sec;
            std::printf("\n### [%s]\n\n| key | type | unit | range | default | meaning |\n|---|---|---|---|---|---|\n",
                        section.c_str());
        }
        std::printf("| `%s` | %s | %s | %s | %s | %s |\n", k.key.c_str(), cell(k.type).c_str(),
                    cell(k.unit).c_str(), cell(k.range).c_str(), cell(k.defaultValue).c_str(),
                    cell(k.meaning).c_str());
    }
    std::printf("\n### [[timeline]]\n\n| field | type | unit | range | default | meaning |\n|---|---|---|---|---|---|\n");
    for (const auto& k : sim::world::timelineKeys()) {
        std::printf("| `%s` | %s | %s | %s | %s | %s |\n", k.key.c_str(), cell(k.type).c_str(),
                    cell(k.unit).c_str(), cell(k.range).c_str(), cell(k.defaultValue).c_str(),
                    cell(k.meaning).c_str());
    }
    return 0;
}
