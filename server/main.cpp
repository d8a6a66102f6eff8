#include "server/pandel.h"

int main(int argc, char **argv) {
    return pandel::pandel_main(argc, argv);
}
