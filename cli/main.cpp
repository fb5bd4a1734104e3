// veyra: the project's command-line entry.
#include <cstdio>

int main() {
    std::printf("Veyra %s: real-time microphone noise cancellation (engine libraries, pipeline and driver).\n",
                VEYRA_VERSION);
    return 0;
}
