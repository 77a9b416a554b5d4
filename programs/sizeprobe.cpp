// Prints the size of the dynamic value record; links no library code.
#include "mox.h"

#include <cstdio>

int main() {
    std::printf("%d\n", static_cast<int>(sizeof(moxr_dynamic_t)));
    return 0;
}
