#include "core/log.hpp"
int main() {
    kelm::logLine("stub");
    return 0;
}
